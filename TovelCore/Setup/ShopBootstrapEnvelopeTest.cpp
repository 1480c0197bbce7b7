/*
 * Tests opening a signed shop setup by typed fingerprint and by known trust. The fixture's shop
 * signs a good setup; a test then alters the payload, signature, key or rules and checks which
 * error comes back. The exact error matters because it shows the order of the checks: size first
 * when verifying by fingerprint, then key, signature, site and content. Many cases go through
 * setupFile(), which writes the envelope as JSON text and reads it again.
 */
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestShop.h"
#include "TovelCore/testing/TestTexts.h"
#include "common/Bytes.h"
#include "common/testing/JsonWithNulCases.h"

namespace tovel {
namespace {

using testsupport::TestShop;
using testsupport::TestSigner;
using testsupport::upperCased;
using testsupport::uuidFilledWith;
using testsupport::withColons;

class ShopBootstrapEnvelopeTest : public ::testing::Test {
 protected:
  // A setup file as the shop writes it, read back the way the application reads one.
  ShopBootstrapEnvelope setupFile(const ShopBootstrapEnvelope& envelope) const {
    return ShopBootstrapEnvelope::fromJson(nlohmann::json::parse(encodeJson(envelope.toJson())));
  }

  // Signs any bytes under any purpose and version, and names the same signer in the envelope. The
  // key check therefore passes, and a refusal comes from the payload or from the way it was
  // signed.
  ShopBootstrapEnvelope signedWith(const TestSigner& signer, const halcyra::Bytes& payload,
                                   std::string_view purpose = SignedPurpose::shopSetup,
                                   std::int64_t version = 2) const {
    return ShopBootstrapEnvelope{signer.publicKey(), signer.signPayload(purpose, payload, version)};
  }

  // The setup's JSON padded with an undeclared key to exactly `size` bytes.
  halcyra::Bytes payloadOfSize(std::size_t size) const {
    auto json = shop.bootstrap().toJson();
    json["padding"] = "";
    // The padding is first set to empty so that its key and punctuation are already counted. If
    // that form takes 600 bytes, a target of 16385 needs 15785 letters, and each adds exactly one
    // byte because "p" is not escaped. `size` must not be smaller than the unpadded form, or the
    // unsigned subtraction wraps around.
    json["padding"] = std::string(size - encodeJson(json).size(), 'p');
    return encodeJsonBytes(json);
  }

  const TestShop shop{};
};

TEST_F(ShopBootstrapEnvelopeTest, ASetupFileVerifiesWithTheTypedFingerprint) {
  const auto file = setupFile(shop.envelope());
  const auto verified = file.verify(shop.signer.fingerprint());
  EXPECT_EQ(verified.trust, shop.trust());
  EXPECT_EQ(verified.bootstrap, shop.bootstrap());
  // Opening under the known trust must give the same setup as the fingerprint did.
  EXPECT_EQ(file.openBootstrap(shop.trust()), shop.bootstrap());
}

TEST_F(ShopBootstrapEnvelopeTest, AnyOtherFingerprintIsUntrusted) {
  const TestSigner other{99};
  const auto file = setupFile(shop.envelope());
  const auto fingerprint = shop.signer.fingerprint();
  // The comparison is exact. Upper case and colons have to be removed before verify() is called,
  // and an empty entry matches no key.
  for (const auto& typed : {other.fingerprint(), upperCased(fingerprint), withColons(fingerprint), std::string()}) {
    SCOPED_TRACE(typed);
    EXPECT_TOVEL_ERROR(file.verify(typed), TovelError::untrustedSite);
  }
  // A file whose envelope names another key than the one that signed it.
  auto swappedKey = file;
  swappedKey.signingKey = other.publicKey();
  // Under the first fingerprint the swapped key does not match. Under the second it does, but the
  // signature was made by the first key, so the error moves on to the signature.
  EXPECT_TOVEL_ERROR(swappedKey.verify(fingerprint), TovelError::untrustedSite);
  EXPECT_TOVEL_ERROR(swappedKey.verify(other.fingerprint()), TovelError::invalidSignature);
}

TEST_F(ShopBootstrapEnvelopeTest, EveryBrokenSignatureIsInvalidSignature) {
  const auto setupBytes = encodeJsonBytes(shop.bootstrap().toJson());
  auto flipped = shop.envelope();
  // Inside the name, so the payload is still JSON with the same site.
  const auto at = halcyra::toString(flipped.document.payload).find("Corner");
  ASSERT_NE(at, std::string::npos);
  // Turns the "C" (0x43) into "c" (0x63). The name stays valid and the site can still be read,
  // which leaves the signature as the only thing broken.
  flipped.document.payload[at] ^= 0x20;
  auto shortSignature = shop.envelope();
  shortSignature.document.signature.pop_back();
  auto longSignature = shop.envelope();
  longSignature.document.signature.push_back(1);

  const struct {
    const char* name;
    ShopBootstrapEnvelope envelope;
  } cases[] = {
      {"a flipped payload byte", flipped},
      {"a 63-byte signature", shortSignature},
      {"a 65-byte signature", longSignature},
      {"a 16385-byte payload", signedWith(shop.signer, payloadOfSize(16385))},
      {"another purpose", signedWith(shop.signer, setupBytes, SignedPurpose::invitation)},
      {"signing version 1", signedWith(shop.signer, setupBytes, SignedPurpose::shopSetup, 1)},
      {"signing version 3", signedWith(shop.signer, setupBytes, SignedPurpose::shopSetup, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = setupFile(c.envelope);
    // Both ways in are tried, since verify() has its own size check and reads the payload once
    // before the signature is verified.
    EXPECT_TOVEL_ERROR(file.verify(shop.signer.fingerprint()), TovelError::invalidSignature);
    EXPECT_TOVEL_ERROR(file.openBootstrap(shop.trust()), TovelError::invalidSignature);
  }
  // The limit itself verifies.
  EXPECT_NO_THROW(signedWith(shop.signer, payloadOfSize(16384)).verify(shop.signer.fingerprint()));
}

TEST_F(ShopBootstrapEnvelopeTest, AnOversizedPayloadIsRefusedBeforeTheFingerprintIsLookedAt) {
  const auto file = setupFile(signedWith(shop.signer, payloadOfSize(16385)));
  // The fingerprint is wrong as well and would give untrustedSite on its own. Getting
  // invalidSignature proves that the size is checked first.
  EXPECT_TOVEL_ERROR(file.verify(TestSigner(99).fingerprint()), TovelError::invalidSignature);
}

TEST_F(ShopBootstrapEnvelopeTest, AVerifiedPayloadThatIsNoSetupIsInvalidConfiguration) {
  const auto notJson = signedWith(shop.signer, halcyra::toBytes("this is not JSON"));
  // Here the signature holds and decoding fails afterwards, which is reported as a bad
  // configuration and not as a decoding error.
  EXPECT_TOVEL_ERROR(notJson.openBootstrap(shop.trust()), TovelError::invalidConfiguration);
  // Without a known trust the claimed site is read first, and there is none to read.
  EXPECT_THROW(notJson.verify(shop.signer.fingerprint()), DecodingError);

  auto missingOrigin = shop.bootstrap().toJson();
  // The site ID stays in place, so verify() gets through its first reading and the missing key is
  // found only when the signed setup is decoded. Both calls then report the same error.
  missingOrigin.erase("httpsOrigin");
  const auto incomplete = signedWith(shop.signer, encodeJsonBytes(missingOrigin));
  EXPECT_TOVEL_ERROR(incomplete.verify(shop.signer.fingerprint()), TovelError::invalidConfiguration);
  EXPECT_TOVEL_ERROR(incomplete.openBootstrap(shop.trust()), TovelError::invalidConfiguration);
}

TEST_F(ShopBootstrapEnvelopeTest, ASignedSetupFollowedByANulAndASecondObjectIsRefused) {
  const auto payload = encodeJsonBytes(shop.bootstrap().toJson());
  // The payload is accepted without the addition, so the NUL and what follows it cause the
  // refusals below.
  ASSERT_NO_THROW(setupFile(signedWith(shop.signer, payload)).verify(shop.signer.fingerprint()));
  const auto file = setupFile(signedWith(shop.signer, halcyra::testing::followedByNulAndSecondObject(payload)));
  // A parser that stopped at the NUL would accept the first object and ignore the rest of the
  // signed bytes. The errors differ because verify() parses before opening the document, while
  // openBootstrap() decodes inside it.
  EXPECT_THROW(file.verify(shop.signer.fingerprint()), DecodingError);
  EXPECT_TOVEL_ERROR(file.openBootstrap(shop.trust()), TovelError::invalidConfiguration);
}

TEST_F(ShopBootstrapEnvelopeTest, ASignedSetupThatBreaksARuleIsRefused) {
  const struct {
    const char* name;
    std::function<void(ShopBootstrap&)> change;
  } cases[] = {
      {"version 1", [](ShopBootstrap& b) { b.version = 1; }},
      {"81-character name", [](ShopBootstrap& b) { b.name = std::string(81, 'n'); }},
      {"empty issuer with a digest of other text", [](ShopBootstrap& b) { b.issuerCA.clear(); }},
      {"short leaf digest", [](ShopBootstrap& b) { b.leafSHA256 = "abc"; }},
      {"origin on another port", [](ShopBootstrap& b) { b.httpsOrigin = "https://shop.halcyra.test:8443"; }},
      {"coordination on the origin's host", [](ShopBootstrap& b) { b.coordinationOrigin = "https://shop.halcyra.test"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bootstrap = shop.bootstrap();
    // The rule is broken before signing, so key, signature and site are all in order and only the
    // setup's own validation can refuse it. Clearing the issuer, for example, leaves the digest of
    // the former text behind.
    c.change(bootstrap);
    const auto file = setupFile(shop.envelope(bootstrap));
    EXPECT_TOVEL_ERROR(file.verify(shop.signer.fingerprint()), TovelError::invalidConfiguration);
    EXPECT_TOVEL_ERROR(file.openBootstrap(shop.trust()), TovelError::invalidConfiguration);
  }
}

TEST_F(ShopBootstrapEnvelopeTest, OpeningUnderAKnownTrust) {
  const auto file = setupFile(shop.envelope());
  // Same key, another site: the signed site decides.
  EXPECT_TOVEL_ERROR(file.openBootstrap(shop.signer.trust(uuidFilledWith(0x77))), TovelError::wrongShop);
  // Another key: refused before any signature is checked, even over a broken document.
  auto broken = file;
  broken.document.signature.clear();
  EXPECT_TOVEL_ERROR(broken.openBootstrap(TestSigner(99).trust(shop.siteID)), TovelError::untrustedSite);
}

TEST_F(ShopBootstrapEnvelopeTest, TheSignedPayloadTravelsByteForByte) {
  // A payload in a form our writer would never produce: spaced, unsorted, with "/"
  // unescaped. It must survive reading and writing the envelope unchanged.
  const std::string loose =
      "{ \"version\": 2, \"siteID\": \"51515151-5151-5151-5151-515151515151\", \"name\": \"Corner Shop\","
      " \"hostPublicKey\": \"" + shop.hostPublicKey.base64() +
      "\", \"httpsOrigin\": \"https://shop.halcyra.test\", \"destination\": \"10.20.0.1\", \"issuerCA\": \"\","
      " \"issuerSHA256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
      " \"leafSHA256\": \"" + std::string(64, 'c') + "\" }";
  const auto envelope = signedWith(shop.signer, halcyra::toBytes(loose));
  const auto file = setupFile(envelope);
  // The payload has to be carried as bytes. Parsing it and writing it anew would change spacing
  // and key order, and the signature would no longer hold.
  EXPECT_EQ(halcyra::toString(file.document.payload), loose);
  EXPECT_EQ(file, envelope);
  const auto verified = file.verify(shop.signer.fingerprint());
  // The setup names no coordination origin, which reads as absent. Its issuer is empty but comes
  // with the digest of empty text, so it validates.
  EXPECT_EQ(verified.bootstrap.coordinationOrigin, std::nullopt);
  EXPECT_TRUE(verified.bootstrap.issuerCA.empty());
}

TEST_F(ShopBootstrapEnvelopeTest, JsonFormHoldsTheKeyAndTheDocument) {
  const auto json = shop.envelope().toJson();
  EXPECT_EQ(json["signingKey"], shop.signer.publicKey().base64());
  EXPECT_TRUE(json["document"].contains("payload"));
  auto extra = json;
  extra["kind"] = "something else";
  // An unknown key in the envelope is ignored. It is not covered by the signature and does not
  // become part of the record.
  EXPECT_EQ(ShopBootstrapEnvelope::fromJson(extra), shop.envelope());
  auto badKey = json;
  // "AAAA" is valid Base64 for three bytes, so the text decodes and the key's length is what
  // fails. That gives invalidKey, while a missing member gives a DecodingError.
  badKey["signingKey"] = "AAAA";
  EXPECT_TOVEL_ERROR(ShopBootstrapEnvelope::fromJson(badKey), TovelError::invalidKey);
  auto noDocument = json;
  noDocument.erase("document");
  EXPECT_THROW(ShopBootstrapEnvelope::fromJson(noDocument), DecodingError);
}

}  // namespace
}  // namespace tovel
