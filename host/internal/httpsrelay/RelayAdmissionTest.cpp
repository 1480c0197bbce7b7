/*
 * Checks the identity hash, the admission token, the token hash and the device's proof against
 * values an oracle computes, and checks which inputs are refused. The inputs come from one
 * fixture: an identity, a policy, a key for each side and a fixed time. The refusal tests for the
 * admission token and the proof start from inputs that other tests here show to be accepted and
 * change them row by row, so a failure points at the rule named in the row.
 */
#include "host/internal/httpsrelay/RelayAdmission.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/Hex.h"
#include "host/internal/common/testing/Oracle.h"
#include "host/internal/httpsrelay/RelayFixtureForTests.h"
#include "host/internal/traversal/testing/ShopSigner.h"

namespace engine::httpsrelay {
namespace {

using namespace engine::testing;

// The oracle knows the identity only through these ten keys. A field missing here would be missing
// from its hash input too, and the comparison would no longer cover it.
nlohmann::json asJson(const traversal::IntroductionIdentity& i) {
  return {{"siteID", i.siteID},           {"deviceID", i.deviceID},       {"memberID", i.memberID},
          {"publicKey", i.publicKey},     {"hostKey", i.hostKey},         {"peerAddress", i.peerAddress},
          {"httpsOrigin", i.httpsOrigin}, {"destination", i.destination}, {"purpose", i.purpose},
          {"invitationID", i.invitationID}};
}

TEST(IdentityHash, EqualsTheOracleAndPutsTheDestinationFirst) {
  auto onboarding = relayIdentity();
  auto plain = relayIdentity();
  // Both fields stay in the JSON as empty strings, so this case covers empty values and not absent
  // keys.
  plain.purpose.clear();
  plain.invitationID.clear();
  // The same texts in the two swapped places.
  auto swapped = relayIdentity();
  swapped.destination = "https://shop.example:3443";
  swapped.httpsOrigin = "10.20.0.1";
  // One call runs all three operations, and the answers are read by position, so hashes[1] belongs
  // to plain. Keep the checks in step when an operation is added.
  const auto hashes = runOracle({{"ops",
                                  {{{"op", "identityHash"}, {"identity", asJson(onboarding)}},
                                   {{"op", "identityHash"}, {"identity", asJson(plain)}},
                                   {{"op", "identityHash"}, {"identity", asJson(swapped)}}}}});
  EXPECT_EQ(IdentityHash(onboarding), hashes[0].get<std::string>());
  EXPECT_EQ(IdentityHash(plain), hashes[1].get<std::string>());
  EXPECT_EQ(IdentityHash(swapped), hashes[2].get<std::string>());
  EXPECT_NE(IdentityHash(onboarding), IdentityHash(swapped));
  EXPECT_NE(IdentityHash(onboarding), IdentityHash(plain));
  EXPECT_EQ(IdentityHash(onboarding).size(), 64u);
}

TEST(AdmissionToken, EqualsTheOracleOnBothSides) {
  const auto policy = relayPolicy();
  const auto identity = relayIdentity();
  // The two calls differ only in the private key. Either side must reach the same token with its
  // own key, without holding the other's.
  const auto fromDevice = AdmissionToken(relayDeviceKey, identity, policy, relayNow);
  const auto fromHost = AdmissionToken(relayHostKey, identity, policy, relayNow);
  ASSERT_TRUE(fromDevice.ok() && fromHost.ok());
  EXPECT_EQ(*fromDevice, *fromHost);
  // 32 bytes are 256 bits, and at 6 bits a character unpadded base64 needs 43 characters.
  EXPECT_EQ(fromDevice->size(), 43u);
  // The oracle gets no time, so relayNow may decide whether a token is given but not what it is.
  const auto expected = oracle({{"op", "admissionToken"},
                                {"private", halcyra::lowerHex(relayDeviceKey)},
                                {"identity", asJson(identity)},
                                {"origin", policy.origin},
                                {"nonce", policy.nonce}});
  EXPECT_EQ(*fromDevice, expected.get<std::string>());
  // Another nonce gives another token.
  auto other = policy;
  other.nonce = "ffffffffffffffffffffffffffffffff";
  EXPECT_NE(*AdmissionToken(relayDeviceKey, identity, other, relayNow), *fromDevice);
}

TEST(AdmissionToken, RefusesWhatThePolicyDoesNotCover) {
  using Change = std::function<void(halcyra::Bytes&, traversal::IntroductionIdentity&, Policy&, std::int64_t&)>;
  const struct {
    const char* why;
    Change change;
  } cases[] = {
      {"expired policy", [](auto&, auto&, auto&, auto& now) { now += 40; }},
      {"policy of another site", [](auto&, auto& i, auto&, auto&) { i.siteID = "0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0e"; }},
      {"policy of another host", [](auto&, auto& i, auto&, auto&) { i.hostKey = x25519PublicText(fixedKey(0x33)); }},
      {"key of neither side", [](auto& key, auto&, auto&, auto&) { key = fixedKey(0x55); }},
      {"key of 31 bytes", [](auto& key, auto&, auto&, auto&) { key.pop_back(); }},
      {"device key of low order, seen from the host", [](auto& key, auto& i, auto&, auto&) {
         // The identity's public key is the peer's key only when the host computes, hence the
         // host's private key here. With a point of low order X25519 gives all zeros for every
         // private key, so the token would rest on no secret.
         key = relayHostKey;
         i.publicKey = halcyra::base64Encode(
             *halcyra::decodeLowerHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"));
       }},
  };
  for (const auto& c : cases) {
    auto key = relayDeviceKey;
    auto identity = relayIdentity();
    auto policy = relayPolicy();
    std::int64_t now = relayNow;
    c.change(key, identity, policy, now);
    const auto token = AdmissionToken(key, identity, policy, now);
    ASSERT_FALSE(token.ok()) << c.why;
    EXPECT_EQ(token.error(), common::errors::httpsRelayUnavailable) << c.why;
  }
}

TEST(TokenHash, HashesTheTokensTextLikeTheOracle) {
  const auto token = newClientToken();
  ASSERT_EQ(token.size(), 43u);
  // Tokens are new on each call, so the expected hash below cannot be a constant.
  EXPECT_NE(token, newClientToken());
  const auto hash = TokenHash(token);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, oracle({{"op", "tokenHash"}, {"token", token}}).get<std::string>());
}

TEST(TokenHash, RefusesAnyButCanonicalUnpaddedUrlSafeBase64OfThirtyTwoBytes) {
  // Three bytes of 0xfb split into the 6-bit values 62, 63, 47 and 59, which are "-", "_", "v" and
  // "7", so both characters that differ from standard base64 occur.
  const std::string token = halcyra::base64UrlEncode(halcyra::Bytes(32, 0xfb));  // uses "-" and "_"
  ASSERT_TRUE(TokenHash(token).ok());
  std::string standard = token;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string unusedBits = token;
  // The last character carries two unused bits: "s" leaves them clear, "t" sets one.
  ASSERT_EQ(unusedBits.back(), 's');
  unusedBits.back() = 't';
  // These have, in turn, padding, the standard alphabet, one character too few, one too many, 31
  // bytes, a set unused bit, and no text.
  for (const std::string& bad : {token + "=", standard, token.substr(0, 42), token + "A",
                                 halcyra::base64UrlEncode(halcyra::Bytes(31, 1)), unusedBits, std::string()}) {
    const auto hash = TokenHash(bad);
    ASSERT_FALSE(hash.ok()) << bad;
    EXPECT_EQ(hash.error(), common::errors::httpsRelayUnavailable);
  }
}

// A relay challenge naming the fixture's identity and a client token.
struct ChallengeFixture {
  ShopSigner shop;
  std::string clientToken = newClientToken();
  Grant grant = relayGrant();
  std::string label = "https-relay-challenge-v4";
  // Answer with a token other than the one the challenge names.
  bool presentAnotherToken = false;

  // Takes the hash from clientToken as it stands at the call, so a token replaced afterwards no
  // longer matches the signed challenge.
  traversal::IntroductionDocument document() {
    grant.clientTokenSHA256 = *TokenHash(clientToken);
    return shop.sign(label, *common::EncodeJSON(grant));
  }
};

TEST(DeviceProof, EqualsTheOraclesProofOverTheChallenge) {
  ChallengeFixture f;
  const auto challenge = f.document();
  const auto proof = DeviceProof(relayDeviceKey, challenge, f.shop.rootKey(), "https://relay.example", f.clientToken,
                                 relayIdentity(), relayNow);
  ASSERT_TRUE(proof.ok()) << proof.error();
  const auto expected = oracle({{"op", "proof"},
                                {"private", halcyra::lowerHex(relayDeviceKey)},
                                {"peer", relayIdentity().hostKey},
                                {"payload", halcyra::base64Encode(challenge.payload)},
                                {"bound", halcyra::base64Encode(halcyra::asBytes("Halcyra Tovel HTTPS relay/v4/device-proof"))}});
  EXPECT_EQ(halcyra::base64Encode(*proof), expected.get<std::string>());
}

TEST(DeviceProof, RefusesAChallengeForAnythingElse) {
  using Change = std::function<void(ChallengeFixture&, halcyra::Bytes&, std::string&, traversal::IntroductionIdentity&,
                                    std::int64_t&)>;
  const struct {
    const char* why;
    Change change;
  } cases[] = {
      {"challenge under the grant label", [](auto& f, auto&, auto&, auto&, auto&) { f.label = "https-relay-grant-v4"; }},
      {"challenge of another identity", [](auto&, auto&, auto&, auto& i, auto&) { i.peerAddress = "10.20.0.8"; }},
      {"challenge for another relay", [](auto&, auto&, auto& origin, auto&, auto&) { origin = "https://relay2.example"; }},
      {"challenge for another client token", [](auto& f, auto&, auto&, auto&, auto&) { f.presentAnotherToken = true; }},
      {"expired challenge", [](auto&, auto&, auto&, auto&, auto& now) { now += 40; }},
      {"host's key in place of the device's", [](auto&, auto& key, auto&, auto&, auto&) { key = relayHostKey; }},
  };
  for (const auto& c : cases) {
    ChallengeFixture f;
    auto key = relayDeviceKey;
    std::string origin = "https://relay.example";
    auto identity = relayIdentity();
    std::int64_t now = relayNow;
    // The change must come before document(), which signs with the label it finds.
    c.change(f, key, origin, identity, now);
    auto challenge = f.document();
    // Only after signing: the challenge keeps the first token's hash while DeviceProof gets
    // another token.
    if (f.presentAnotherToken) f.clientToken = newClientToken();
    const auto proof = DeviceProof(key, challenge, f.shop.rootKey(), origin, f.clientToken, identity, now);
    ASSERT_FALSE(proof.ok()) << c.why;
    EXPECT_EQ(proof.error(), common::errors::httpsRelayUnavailable) << c.why;
  }
}

}  // namespace
}  // namespace engine::httpsrelay
