/*
 * Checks the bootstrap configuration reader against documents that the tests sign themselves. A
 * Fixture starts out valid, a test changes a part of it, and read() signs the result only then, so
 * a changed field meets the reader's own rules instead of failing as a broken signature. The time
 * is a constant passed to the reader, which keeps the admission's validity independent of the
 * clock.
 */
#include "host/internal/connector/BootstrapConfiguration.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/X25519.h"
#include "common/testing/JsonWithNulCases.h"
#include "host/internal/traversal/testing/ShopSigner.h"

namespace engine::connector {
namespace {

using engine::testing::ShopSigner;

constexpr std::int64_t now = 1'800'000'000;
// Has the 32 bytes that the reader demands. The admission carries the public key derived from it,
// so reading with a different key of the same length would not match.
const halcyra::Bytes setupDeviceKey(32, 0x42);
// The reader compares this bundle by its digest, so a lone header line will do in place of a whole
// certificate.
const halcyra::Bytes bundle = halcyra::toBytes("-----BEGIN CERTIFICATE-----\n");

// The documents of one remote setup, changed by each case before they are signed.
struct Fixture {
  ShopSigner shop;
  // Has to give the same key as the default-built shop, because the root key comes from shop while
  // text() signs with this seed. A case sets it to 9 to leave the root key as it was and sign with
  // another.
  std::uint8_t signerSeed = 1;
  ShopSetup setup;
  traversal::BootstrapAdmission admission;
  BootstrapConfiguration configuration;
  std::string setupLabel = "shop-setup";
  std::string admissionLabel = "remote-setup-admission";
  // Bytes signed after each payload's JSON.
  std::string setupTrailer;
  std::string admissionTrailer;

  Fixture() {
    const std::string siteID = "0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
    const std::string invitationID = "aa11bb22-cc33-4d44-8e55-ff6677889900";
    const std::string hostKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
    // Filled by position. The issuer digest is the bundle's real one, while the leaf digest only
    // needs its 64 characters.
    setup = {2, siteID, "Harbour Street", hostKey, "https://shop.example:3443", "10.20.0.1", bundle,
             halcyra::sha256LowerHex(bundle), std::string(64, 'c'), "https://coordination.example"};
    // Valid from five seconds before now until 600 seconds after it. The host key, destination and
    // origin repeat the setup's, as the reader compares them.
    admission = {3, "onboarding", siteID, invitationID, "11111111-2222-4333-8444-555555555555",
                 halcyra::base64Encode(*halcyra::x25519::publicKey(setupDeviceKey)),
                 "99999999-8888-4777-8666-555555555555", "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=", hostKey,
                 "10.20.0.1", "10.20.0.7", "https://shop.example:3443", now - 5, now + 600};
    configuration.root = shop.rootKey();
    configuration.siteID = siteID;
    configuration.invitationID = invitationID;
    // Copied from the admission so that both sides agree at first; a case then changes one side
    // alone.
    configuration.setupDeviceID = admission.setupDeviceID;
    configuration.deviceID = admission.deviceID;
    configuration.publicKey = admission.publicKey;
  }

  // Signs both documents afresh on each call, overwriting those in the configuration, so changes
  // made to the fixture beforehand take effect. The trailers are added before signing and are
  // covered by the signature: a refusal then has to come from how the payload is read.
  std::string text() {
    const ShopSigner signer(signerSeed);
    configuration.setup = signer.sign(setupLabel, *common::EncodeJSON(setup) + setupTrailer);
    configuration.admission = signer.sign(admissionLabel, *common::EncodeJSON(admission) + admissionTrailer);
    return *common::EncodeJSON(configuration);
  }

  common::Result<VerifiedBootstrap> read(halcyra::ByteSpan key = setupDeviceKey) {
    // Named, because the reader gets only a view of these bytes and they must last through the
    // call.
    const auto bytes = text();
    return readBootstrapConfiguration(halcyra::asBytes(bytes), key, now);
  }
};

TEST(BootstrapConfiguration, ReadsAndVerifiesEverythingItTrusts) {
  Fixture f;
  const auto verified = f.read();
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->setup, f.setup);
  EXPECT_EQ(verified->admission, f.admission);
  EXPECT_EQ(verified->setupPublicKey, f.admission.setupPublicKey);
  // The client address comes from the admission and the destination from the setup. The invitation
  // ID is expected in two places, the last field included.
  const traversal::IntroductionIdentity expected{f.setup.siteID,
                                                 f.configuration.setupDeviceID,
                                                 f.configuration.invitationID,
                                                 f.admission.setupPublicKey,
                                                 f.setup.hostPublicKey,
                                                 "10.20.0.7",
                                                 f.setup.httpsOrigin,
                                                 f.setup.destination,
                                                 "onboarding",
                                                 f.configuration.invitationID};
  EXPECT_EQ(verified->identity, expected);
  EXPECT_EQ(verified->site.config.siteID, f.setup.siteID);
  EXPECT_EQ(verified->site.publicKey, f.setup.hostPublicKey);
  EXPECT_EQ(verified->site.ca, bundle);
}

TEST(BootstrapConfiguration, MeasuresTheConfigurationAgainstItsLimit) {
  Fixture f;
  auto text = f.text();
  // Trailing spaces leave the JSON valid, so size is the one thing that changes: 32768 bytes are
  // accepted, and one more space makes 32769, which are refused.
  text.resize(bootstrapConfigurationMaximumBytes, ' ');
  EXPECT_TRUE(readBootstrapConfiguration(halcyra::asBytes(text), setupDeviceKey, now).ok());
  text += ' ';
  EXPECT_EQ(readBootstrapConfiguration(halcyra::asBytes(text), setupDeviceKey, now).error(),
            common::errors::invalidConfiguration);
}

// Each case breaks a fresh, otherwise valid fixture, so nothing carries over from the case before.
// The boundaries are tight: an admission that expires exactly at now is already refused, and so is
// a leaf digest one character short. Since all cases expect the same error, the text in why is
// what tells a failing one apart.
TEST(BootstrapConfiguration, RefusesEveryDocumentItCannotTrust) {
  using Change = std::function<void(Fixture&)>;
  const struct {
    const char* why;
    Change change;
  } cases[] = {
      {"another shop's root key", [](auto& f) { f.configuration.root = ShopSigner(9).rootKey(); }},
      {"documents signed by another shop", [](auto& f) { f.signerSeed = 9; }},
      {"setup under the admission's label", [](auto& f) { f.setupLabel = "remote-setup-admission"; }},
      {"admission under the setup's label", [](auto& f) { f.admissionLabel = "shop-setup"; }},
      {"setup of version 1", [](auto& f) { f.setup.version = 1; }},
      {"setup of another site", [](auto& f) { f.setup.siteID = "0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0e"; }},
      {"expired admission", [](auto& f) { f.admission.expiresAt = now; }},
      {"admission for another setup key", [](auto& f) { f.admission.setupPublicKey = f.admission.publicKey; }},
      {"admission for another device", [](auto& f) { f.configuration.deviceID = "99999999-8888-4777-8666-555555555556"; }},
      {"admission with another host key", [](auto& f) {
         // The setup keeps its own host key, so the two documents now disagree although both are
         // properly signed.
         f.admission.hostPublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
       }},
      {"admission with another origin", [](auto& f) { f.admission.httpsOrigin = "https://shop.example"; }},
      {"admission with another destination", [](auto& f) {
         f.admission.destination = "10.20.0.2";
         // Keeps the origin equal to the setup's, leaving the destination as the difference
         // between the documents.
         f.admission.httpsOrigin = f.setup.httpsOrigin;
       }},
      {"setup without a coordination origin", [](auto& f) { f.setup.coordinationOrigin.clear(); }},
      {"leaf digest of 63 characters", [](auto& f) { f.setup.leafSHA256.pop_back(); }},
      {"issuer digest in upper case", [](auto& f) {
         // The digest keeps its value and changes only its spelling, which the comparison as text
         // must notice. The inner cast is there because toupper is undefined for negative values
         // other than EOF.
         for (auto& c : f.setup.issuerSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"issuer digest of another bundle", [](auto& f) { f.setup.issuerCA.push_back('\n'); }},
      {"setup followed by a NUL and a second object",
       [](auto& f) { f.setupTrailer = halcyra::testing::followedByNulAndSecondObject(""); }},
      {"admission followed by a NUL and a second object",
       [](auto& f) { f.admissionTrailer = halcyra::testing::followedByNulAndSecondObject(""); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.change(f);
    const auto verified = f.read();
    // Stops the test at a case that was wrongly accepted, since there would be no error to compare
    // on the next line.
    ASSERT_FALSE(verified.ok()) << c.why;
    EXPECT_EQ(verified.error(), common::errors::invalidConfiguration) << c.why;
  }
}

TEST(BootstrapConfiguration, RefusesMalformedConfigurationsAndKeys) {
  Fixture f;
  const auto good = f.text();
  // Dropping the closing brace makes room for one more member: first an unknown name, then a
  // second "root". The other two texts are a complete object followed by another, and an array
  // where an object belongs.
  for (const std::string& text : {good.substr(0, good.size() - 1) + R"(,"extra":"x"})",
                                  good.substr(0, good.size() - 1) + R"(,"root":"x"})", good + "{}", std::string("[]")}) {
    EXPECT_FALSE(readBootstrapConfiguration(halcyra::asBytes(text), setupDeviceKey, now).ok()) << text;
  }
  // One byte below and one above the 32 that a key must have; the configuration itself is valid
  // here, so the length alone causes the refusal.
  EXPECT_EQ(f.read(halcyra::Bytes(31, 1)).error(), common::errors::invalidConfiguration);
  EXPECT_EQ(f.read(halcyra::Bytes(33, 1)).error(), common::errors::invalidConfiguration);
}

}  // namespace
}  // namespace engine::connector
