/*
 * Checks how an invitation file is read and verified, and above all in which order its faults are
 * reported. The helpers change the invitation or the secret, sign again where needed and send the
 * JSON through its text form before reading it. Two tables hold the invitation's rules, one with
 * values just inside the limits and one with values that break a rule. Many tests verify the same
 * file twice, with another fingerprint, moment or allowance for expiry, and the error that comes
 * back shows which check ran first.
 */
#include "TovelCore/Remote/RemoteInvitationFile.h"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/testing/JsonWithNulCases.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using testsupport::keyFilledWith;
using testsupport::TestRemoteInvitation;
using testsupport::TestSigner;
using testsupport::uuidFilledWith;

// Goes through encoded text and back, so the reader sees what parsing a real file would give it
// and not the JSON values a test put together in memory.
RemoteInvitationFile read(const json& file) { return RemoteInvitationFile::fromJson(json::parse(encodeJson(file))); }

// The well-formed fingerprint of a key that did not sign the shop's setup.
std::string otherFingerprint() { return TestSigner{9}.fingerprint(); }

// Offers files that are valid but for one change, made before signing.
class RemoteInvitationFileTest : public ::testing::Test {
 protected:
  // Static and constexpr, so the lambdas in the tests can use it without a capture.
  static constexpr std::int64_t now = TestRemoteInvitation::now;

  // The shop's own file, with the invitation changed.
  RemoteInvitationFile fileWith(const std::function<void(RemoteInvitationMetadata&)>& change) const {
    auto metadata = remote.metadata();
    // Before the signing below: a broken rule then arrives under a good signature, and the rule's
    // own check has to catch it.
    change(metadata);
    return read(remote.fileJson(remote.shop().envelope(), remote.sign(metadata), remote.capabilitySecretText()));
  }

  // Leaves the signed invitation alone, so it still names the public key of the right secret.
  RemoteInvitationFile fileWithSecret(const std::string& secretText) const {
    return read(remote.fileJson(remote.shop().envelope(), remote.sign(remote.metadata()), secretText));
  }

  const TestRemoteInvitation remote{};
};

TEST_F(RemoteInvitationFileTest, TheShopsFileVerifiesWithTheTypedFingerprint) {
  const auto file = remote.file();
  EXPECT_EQ(file.version, 1);
  EXPECT_EQ(file.kind, "halcyra-remote-invitation");
  // The file holds the base64 text, not the decoded bytes; decoding is left to verify().
  EXPECT_EQ(halcyra::toString(file.capabilitySecret.bytes()), remote.capabilitySecretText());

  const auto verified = file.verify(remote.fingerprint(), now, false);
  EXPECT_EQ(verified.trust, remote.shop().trust());
  EXPECT_EQ(verified.bootstrap, remote.shop().bootstrap());
  EXPECT_EQ(verified.setup, remote.shop().envelope());
  EXPECT_EQ(verified.document, remote.sign(remote.metadata()));
  EXPECT_EQ(verified.metadata, remote.metadata());
  EXPECT_EQ(verified.metadata.capabilityPublicKey, TestRemoteInvitation::capabilityPublicKey());
}

TEST_F(RemoteInvitationFileTest, DecodingNeedsAllFiveKeysAndIgnoresOthers) {
  for (const char* key : {"version", "kind", "setup", "invitation", "capabilitySecret"}) {
    auto file = remote.fileJson();
    file.erase(key);
    // Caught by hand because the kind of the error counts: a missing key must be reported as
    // keyNotFound, which EXPECT_THROW alone would not show.
    try {
      read(file);
      ADD_FAILURE() << "decoded without " << key;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
    }
  }
  auto file = remote.fileJson();
  // The key is there but holds a number, which is a decoding error as well.
  file["capabilitySecret"] = 7;
  EXPECT_THROW(read(file), DecodingError);

  auto extended = remote.fileJson();
  // An unknown key is ignored, both when reading and when verifying.
  extended["comment"] = "from the console";
  EXPECT_NO_THROW(read(extended).verify(remote.fingerprint(), now, false));
}

TEST_F(RemoteInvitationFileTest, RefusesAnotherVersionOrKind) {
  // Version 0 fails like version 2, since only equality with the current version counts. The kind
  // is compared with its case, so capital letters alone are enough to refuse it.
  for (const auto& [key, value] : {std::pair<std::string, json>{"version", 2}, {"version", 0},
                                   {"kind", "Halcyra-Remote-Invitation"}, {"kind", "halcyra-shop-setup"}}) {
    auto file = remote.fileJson();
    file[key] = value;
    SCOPED_TRACE(key + " " + value.dump());
    // Reading succeeds for these files; the refusal comes from verify().
    EXPECT_TOVEL_ERROR(read(file).verify(remote.fingerprint(), now, false), TovelError::invalidConfiguration);
  }
}

// Only the one text the encoder writes for 32 bytes is a capability secret.
TEST_F(RemoteInvitationFileTest, RefusesEveryNonCanonicalSecretBeforeLookingAtTheFingerprint) {
  const std::string canonical = remote.capabilitySecretText();
  // 32 bytes are ten groups of three, 40 characters, and two bytes left over, which take three
  // characters and one "=". The index 42 used below is therefore the last digit before the
  // padding.
  ASSERT_EQ(canonical.size(), 44u);
  ASSERT_EQ(canonical.back(), '=');

  // The last digit before "=" carries two bits that hold no data.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string strayBits = canonical;
  // Three digits hold 18 bits but the two bytes fill only 16, so the canonical digit has its two
  // lowest bits clear. Setting one turns "Q" (16) into "R" (17), for example: a lenient decoder
  // would return the same bytes for both.
  strayBits[42] = alphabet[alphabet.find(canonical[42]) | 1];
  ASSERT_NE(strayBits, canonical);

  // The texts for 31 and 33 bytes are canonical base64 and also 44 characters long, so only the
  // decoded length gives them away.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"without padding", canonical.substr(0, 43)},
      {"line break inside", canonical.substr(0, 20) + "\n" + canonical.substr(20)},
      {"space inside", canonical.substr(0, 20) + " " + canonical.substr(20)},
      {"trailing line break", canonical + "\n"},
      {"stray low bits", strayBits},
      {"31 bytes", halcyra::base64Encode(halcyra::Bytes(31, 0x42))},
      {"33 bytes", halcyra::base64Encode(halcyra::Bytes(33, 0x42))},
      {"empty", ""},
      {"not base64", std::string(43, '*') + "="},
  };
  for (const auto& [name, secret] : secrets) {
    SCOPED_TRACE(name);
    const auto file = fileWithSecret(secret);
    EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, false), TovelError::invalidConfiguration);
    // A wrong fingerprint does not change the error, so the secret is judged before the
    // fingerprint.
    EXPECT_TOVEL_ERROR(file.verify(otherFingerprint(), now, false), TovelError::invalidConfiguration);
  }
}

TEST_F(RemoteInvitationFileTest, AWrongFingerprintFailsBeforeTheInvitationIsOpened) {
  auto file = remote.fileJson();
  // Of a signature's length, but made by no key. The file now has a fault that shows only once the
  // invitation is opened.
  file["invitation"]["signature"] = halcyra::base64Encode(halcyra::Bytes(64, 1));
  // Both faults are present here, and the fingerprint's is the one reported. The next line removes
  // it, and the bad signature comes to light.
  EXPECT_TOVEL_ERROR(read(file).verify(otherFingerprint(), now, false), TovelError::untrustedSite);
  EXPECT_TOVEL_ERROR(read(file).verify(remote.fingerprint(), now, false), TovelError::invalidSignature);
}

TEST_F(RemoteInvitationFileTest, RefusesAnInvitationTheSetupKeyDidNotSignForThisPurpose) {
  const auto metadata = remote.metadata();
  const auto secret = remote.capabilitySecretText();
  // Key, purpose and signing version are each wrong once over an otherwise valid payload; any one
  // of them makes the signature invalid.
  const std::vector<std::pair<std::string, SignedDocument>> documents = {
      {"another key", TestSigner{9}.sign(SignedPurpose::remoteInvitation, metadata.toJson())},
      {"another purpose", remote.shop().signer.sign(SignedPurpose::invitation, metadata.toJson())},
      {"signing version 1", remote.shop().signer.sign(SignedPurpose::remoteInvitation, metadata.toJson(), 1)},
  };
  for (const auto& [name, document] : documents) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(read(remote.fileJson(remote.shop().envelope(), document, secret))
                           .verify(remote.fingerprint(), now, false),
                       TovelError::invalidSignature);
  }
  // Signed, but no invitation payload.
  auto notMetadata = metadata.toJson();
  // The signature covers the shortened payload and holds, so the failure moves on to decoding and
  // is reported as invalidConfiguration.
  notMetadata.erase("setupSHA256");
  const auto undecodable = remote.shop().signer.sign(SignedPurpose::remoteInvitation, notMetadata);
  EXPECT_TOVEL_ERROR(read(remote.fileJson(remote.shop().envelope(), undecodable, secret))
                         .verify(remote.fingerprint(), now, false),
                     TovelError::invalidConfiguration);
}

// A parser that stopped at the NUL would accept the first object and overlook the rest. The bytes
// are signed as they are, so the signature holds and the parser has to refuse them.
TEST_F(RemoteInvitationFileTest, RefusesSignedPayloadsFollowedByANulAndASecondObject) {
  using halcyra::testing::followedByNulAndSecondObject;
  const auto& signer = remote.shop().signer;
  const auto secret = remote.capabilitySecretText();

  const auto invitation =
      signer.signPayload(SignedPurpose::remoteInvitation, followedByNulAndSecondObject(encodeJsonBytes(remote.metadata().toJson())));
  EXPECT_TOVEL_ERROR(read(remote.fileJson(remote.shop().envelope(), invitation, secret)).verify(remote.fingerprint(), now, false),
                     TovelError::invalidConfiguration);

  // The setup the file carries, with an invitation that names exactly those bytes.
  const ShopBootstrapEnvelope setup{
      signer.publicKey(),
      signer.signPayload(SignedPurpose::shopSetup, followedByNulAndSecondObject(encodeJsonBytes(remote.shop().bootstrap().toJson())))};
  // The setup's fault surfaces as a DecodingError, whereas the same fault in the invitation gives
  // invalidConfiguration.
  EXPECT_THROW(read(remote.fileJson(setup, remote.sign(remote.metadata(setup)), secret)).verify(remote.fingerprint(), now, false),
               DecodingError);
}

// One change to otherwise valid metadata, with a name that tells the cases apart when one fails.
struct MetadataCase {
  std::string name;
  std::function<void(RemoteInvitationMetadata&)> change;
};

// Returns an empty string for a count of 0.
std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// An e-mail address of exactly `size` UTF-8 bytes.
std::string emailOfSize(std::size_t size) {
  const std::string domain = "@halcyra.test";
  // The domain takes 13 bytes, so `size` must be at least that or the subtraction wraps round. For
  // 254 this leaves 241 bytes: 120 two-byte letters and one "r". That is only 134 characters, so a
  // limit counted in characters would let the 255-byte address through.
  const std::size_t local = size - domain.size();
  return repeated("é", local / 2) + repeated("r", local % 2) + domain;
}

// The values at the edge of what is allowed. A limit that is tightened by mistake fails here, one
// that is loosened fails in refusedRules().
const std::vector<MetadataCase>& acceptedLimits() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::vector<MetadataCase> cases = {
      {"issued 5 s ahead",
       [](auto& m) {
         m.issuedAt = TestRemoteInvitation::now + 5;
         m.expiresAt = TestRemoteInvitation::now + 100;
       }},
      {"lifetime of a whole day", [](auto& m) { m.expiresAt = m.issuedAt + 86400; }},
      {"lifetime of one second", [](auto& m) { m.expiresAt = m.issuedAt + 1; }},
      // 80 user-perceived characters of 3 bytes each.
      {"name of 80 characters", [](auto& m) { m.name = repeated("e\u0301", 80); }},
      {"name of one character", [](auto& m) { m.name = "R"; }},
      {"e-mail of 254 bytes", [](auto& m) { m.email = emailOfSize(254); }},
      {"bare at sign", [](auto& m) { m.email = "@"; }},
  };
  return cases;
}

// Each case breaks a rule that is reported as invalidConfiguration. Running out is not among them,
// as it has an error of its own.
const std::vector<MetadataCase>& refusedRules() {
  static const std::vector<MetadataCase> cases = {
      {"version 2", [](auto& m) { m.version = 2; }},
      {"another site", [](auto& m) { m.siteID = uuidFilledWith(0x99); }},
      {"upper-case setup digest", [](auto& m) {
         // Still the right digest, but the comparison is one of text and expects lower case.
         for (char& c : m.setupSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"digest of another setup", [](auto& m) { m.setupSHA256 = halcyra::sha256LowerHex(halcyra::asBytes("x")); }},
      {"another capability key", [](auto& m) { m.capabilityPublicKey = keyFilledWith(0x33); }},
      {"issued before 1970", [](auto& m) { m.issuedAt = -1; }},
      {"expires when issued", [](auto& m) { m.expiresAt = m.issuedAt; }},
      {"expires before issued", [](auto& m) { m.expiresAt = m.issuedAt - 1; }},
      {"lifetime of a day and a second", [](auto& m) { m.expiresAt = m.issuedAt + 86401; }},
      {"largest expiry", [](auto& m) { m.expiresAt = INT64_MAX; }},
      {"empty name", [](auto& m) { m.name = ""; }},
      {"name of 81 characters", [](auto& m) { m.name = repeated("e\u0301", 81); }},
      {"e-mail of 255 bytes", [](auto& m) { m.email = emailOfSize(255); }},
      {"e-mail without at sign", [](auto& m) { m.email = "robin.halcyra.test"; }},
      {"control character in name", [](auto& m) { m.name = "Robin\tExample"; }},
      {"format character in name", [](auto& m) { m.name = "Robin\u200dExample"; }},
      {"control character in e-mail", [](auto& m) { m.email = "robin@halcyra.test\n"; }},
  };
  return cases;
}

TEST_F(RemoteInvitationFileTest, AcceptsEachRuleAtItsLimit) {
  // Checks the helper first: an address of the wrong size would make the case below pass without
  // touching the limit.
  ASSERT_EQ(emailOfSize(254).size(), 254u);
  for (const auto& [name, change] : acceptedLimits()) {
    EXPECT_NO_THROW(fileWith(change).verify(remote.fingerprint(), now, false)) << name;
  }
}

TEST_F(RemoteInvitationFileTest, RefusesEveryBrokenRuleAlsoWhenTheInvitationHasRunOut) {
  ASSERT_EQ(emailOfSize(255).size(), 255u);
  for (const auto& [name, change] : refusedRules()) {
    SCOPED_TRACE(name);
    const auto file = fileWith(change);
    EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, false), TovelError::invalidConfiguration);
    // The expiry is judged last: the other fault is what the user hears about.
    EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now + 86400 * 2, false), TovelError::invalidConfiguration);
    // The allowance waives the expiry and nothing else, so the broken rule is still refused.
    EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, true), TovelError::invalidConfiguration);
  }
}

// An invitation from the future is a fault of the file like any other, whatever the
// allowance for expired ones.
TEST_F(RemoteInvitationFileTest, JudgesTheIssueTimeAgainstNow) {
  const auto file = fileWith([](auto& m) {
    // One second more than the 5 s that acceptedLimits() lets through.
    m.issuedAt = now + 6;
    m.expiresAt = now + 100;
  });
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, false), TovelError::invalidConfiguration);
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, true), TovelError::invalidConfiguration);
  // A second later the same file is 5 s ahead and passes.
  EXPECT_NO_THROW(file.verify(remote.fingerprint(), now + 1, false));

  // With a clock before 1970 the shop's ordinary invitation lies in the future, and allowExpired
  // does not help.
  EXPECT_TOVEL_ERROR(remote.file().verify(remote.fingerprint(), -1, true), TovelError::invalidConfiguration);
}

TEST_F(RemoteInvitationFileTest, RefusesASecretThatIsNotTheInvitationsKey) {
  std::array<std::uint8_t, 32> otherSeed = TestRemoteInvitation::capabilitySeed();
  // Flips one bit. The secret is still 32 bytes with a canonical text, so it passes the checks on
  // form, and the comparison of public keys has to refuse it.
  otherSeed[0] ^= 1;
  EXPECT_TOVEL_ERROR(fileWithSecret(halcyra::base64Encode(otherSeed)).verify(remote.fingerprint(), now, false),
                     TovelError::invalidConfiguration);
}

TEST_F(RemoteInvitationFileTest, RefusesAnInvitationForAnotherSetupOfTheShop) {
  auto renamed = remote.shop().bootstrap();
  // Any change of content gives the setup other payload bytes and so another digest.
  renamed.name = "Corner Shop East";
  const auto otherSetup = remote.shop().envelope(renamed);
  // The other setup verifies on its own; the invitation names the first one.
  const auto file = read(remote.fileJson(otherSetup, remote.sign(remote.metadata()), remote.capabilitySecretText()));
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, false), TovelError::invalidConfiguration);
  // The same setup with an invitation that names it. That this passes shows the refusal above was
  // due to the digest and not to the new name.
  const auto matching =
      read(remote.fileJson(otherSetup, remote.sign(remote.metadata(otherSetup)), remote.capabilitySecretText()));
  EXPECT_NO_THROW(matching.verify(remote.fingerprint(), now, false));
}

TEST_F(RemoteInvitationFileTest, RefusesASetupWithoutCoordinationOrigin) {
  auto bootstrap = remote.shop().bootstrap();
  bootstrap.coordinationOrigin.reset();
  const auto setup = remote.shop().envelope(bootstrap);
  // The setup is valid by itself; the coordination origin is something only a remote invitation
  // demands.
  ASSERT_NO_THROW(setup.verify(remote.fingerprint()));
  // The invitation is made for this setup, so its digest matches and the absent origin is the one
  // fault left.
  const auto file = read(remote.fileJson(setup, remote.sign(remote.metadata(setup)), remote.capabilitySecretText()));
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, false), TovelError::invalidConfiguration);
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), now, true), TovelError::invalidConfiguration);
}

TEST_F(RemoteInvitationFileTest, AnInvitationRunsOutAtItsExpiryUnlessExpiredOnesAreAllowed) {
  const auto file = remote.file();
  const std::int64_t expiresAt = remote.metadata().expiresAt;
  // The last second that counts. At expiresAt itself the invitation has run out.
  EXPECT_NO_THROW(file.verify(remote.fingerprint(), expiresAt - 1, false));
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), expiresAt, false), TovelError::expiredInvitation);
  // The largest clock value must not overflow in the check of the issue time, which comes before
  // the expiry.
  EXPECT_TOVEL_ERROR(file.verify(remote.fingerprint(), INT64_MAX, false), TovelError::expiredInvitation);

  // How a remote setup is restored after its invitation has run out: the checks are the same, and
  // the metadata comes back with its old expiry.
  const auto restored = file.verify(remote.fingerprint(), expiresAt, true);
  EXPECT_EQ(restored.metadata, remote.metadata());
  EXPECT_NO_THROW(file.verify(remote.fingerprint(), INT64_MAX, true));
  // Even then the fingerprint must match.
  EXPECT_TOVEL_ERROR(file.verify(otherFingerprint(), expiresAt, true), TovelError::untrustedSite);
}

}  // namespace
}  // namespace tovel
