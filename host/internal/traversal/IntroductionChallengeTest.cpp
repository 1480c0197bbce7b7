/*
 * Tests the challenge from three sides: what Validate accepts and refuses, what Base builds, and
 * how the JSON form behaves under signing and reading back. Each test starts from one valid
 * onboarding challenge and changes only what it is about, so a refusal can be traced to that
 * change. The expected site hashes come from an outside oracle, not from the code under test.
 */
#include "host/internal/traversal/IntroductionChallenge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/testing/JsonWithNulCases.h"
#include "host/internal/common/testing/Oracle.h"
#include "host/internal/traversal/IntroductionDocument.h"
#include "host/internal/traversal/testing/ShopSigner.h"
#include "host/internal/traversal/testing/DocumentTime.h"

namespace engine::traversal {
namespace {

using testing::now;
const std::string requestID = "6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string invitationID = "aa11bb22-cc33-4d44-8e55-ff6677889900";

// The member and the invitation share one identifier because Validate demands that for onboarding.
// Ten different roles are filled by position, so the order must follow the fields of
// IntroductionIdentity.
IntroductionIdentity onboardingIdentity() {
  return {"0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d",
          "11111111-2222-4333-8444-555555555555",
          invitationID,
          "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
          "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
          "10.20.0.7",
          "https://shop.example:3443",
          "10.20.0.1",
          "onboarding",
          invitationID};
}

// The default expiry of 60 seconds ahead lies well inside the limit of 95, so tests that don't
// concern time need not set it.
IntroductionChallenge challenge(std::int64_t expiresAt = now + 60) {
  return {2, requestID, "00112233445566778899aabbccddeeff",
          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", expiresAt, onboardingIdentity()};
}

TEST(IntroductionChallenge, AcceptsAChallengeForTheRunningIntroduction) {
  EXPECT_TRUE(challenge().Validate(requestID, now, onboardingIdentity()).ok());
  // Hexadecimal digits may come in either case, unlike the UUIDs, whose upper-case forms are
  // refused in the table below.
  auto upper = challenge();
  upper.sessionID = "00112233445566778899AABBCCDDEEFF";
  upper.nonce = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  EXPECT_TRUE(upper.Validate(requestID, now, onboardingIdentity()).ok());
  // Without a purpose, an identity of a full tunnel.
  auto plain = challenge();
  // Both texts are cleared together, since an invitation without a purpose is refused. The changed
  // identity is also passed as the expected one, or the comparison would fail.
  plain.identity.purpose.clear();
  plain.identity.invitationID.clear();
  EXPECT_TRUE(plain.Validate(requestID, now, plain.identity).ok());
}

TEST(IntroductionChallenge, ASignedChallengeFollowedByANulAndASecondObjectIsRefused) {
  const engine::testing::ShopSigner shop;
  const auto payload = *common::EncodeJSON(challenge());
  IntroductionChallenge read;
  // Shows first that the signer, the key and the plain payload work together, so the refusal below
  // can only come from what is appended.
  ASSERT_TRUE(VerifyIntroduction(shop.sign("connection-challenge", payload), shop.rootKey(), "connection-challenge", read).ok());
  // The longer payload is signed as a whole. Its signature therefore matches, and the refusal has
  // to come from reading the payload.
  const auto document = shop.sign("connection-challenge", halcyra::testing::followedByNulAndSecondObject(payload));
  const auto refused = VerifyIntroduction(document, shop.rootKey(), "connection-challenge", read);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), common::errors::shopIntroductionUnavailable);
}

// Each change receives the challenge and the three arguments of Validate by reference. Where a
// rule about form is tested, both the challenge and the expected value change alike, so that the
// plain comparison cannot refuse first. The negative time is paired with an expiry of 10, only 11
// seconds ahead, which leaves the sign of now as the sole reason.
TEST(IntroductionChallenge, RefusesEveryMismatch) {
  using Change = std::function<void(IntroductionChallenge&, std::string&, std::int64_t&, IntroductionIdentity&)>;
  const struct {
    const char* why;
    Change change;
  } cases[] = {
      {"version 1", [](auto& c, auto&, auto&, auto&) { c.version = 1; }},
      {"another request", [](auto& c, auto&, auto&, auto&) { c.requestID = "6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e"; }},
      {"upper-case request identifier",
       [](auto& c, auto& r, auto&, auto&) { c.requestID = r = "6B1F2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; }},
      {"session identifier of 15 bytes", [](auto& c, auto&, auto&, auto&) { c.sessionID.resize(30); }},
      {"session identifier of 17 bytes", [](auto& c, auto&, auto&, auto&) { c.sessionID += "00"; }},
      {"session identifier not hexadecimal", [](auto& c, auto&, auto&, auto&) { c.sessionID[0] = 'g'; }},
      {"nonce of 31 bytes", [](auto& c, auto&, auto&, auto&) { c.nonce.resize(62); }},
      {"negative now", [](auto& c, auto&, auto& n, auto&) { n = -1, c.expiresAt = 10; }},
      {"expired exactly now", [](auto& c, auto&, auto& n, auto&) { c.expiresAt = n; }},
      {"expiring 96 seconds ahead", [](auto& c, auto&, auto& n, auto&) { c.expiresAt = n + 96; }},
      {"expiry at the far end of time", [](auto& c, auto&, auto& n, auto&) {
         // With now at 0 the difference is the largest 64-bit value. It must be measured without
         // wrapping and then refused as longer than 95 seconds.
         c.expiresAt = std::numeric_limits<std::int64_t>::max();
         n = 0;
       }},
      {"purpose other than onboarding", [](auto& c, auto&, auto&, auto& e) { c.identity.purpose = e.purpose = "setup"; }},
      {"upper-case invitation", [](auto& c, auto&, auto&, auto& e) {
         // The member follows the invitation here, so the two still agree and only the upper case
         // is left to refuse.
         c.identity.invitationID = e.invitationID = "AA11BB22-CC33-4D44-8E55-FF6677889900";
         c.identity.memberID = e.memberID = e.invitationID;
       }},
      {"member other than the invitation",
       [](auto& c, auto&, auto&, auto& e) { c.identity.memberID = e.memberID = "11111111-2222-4333-8444-555555555555"; }},
      {"invitation without a purpose", [](auto& c, auto&, auto&, auto& e) { c.identity.purpose = e.purpose = ""; }},
  };
  for (const auto& c : cases) {
    // All four values are built anew for each row, so no change leaks into the next one.
    auto value = challenge();
    std::string given = requestID;
    std::int64_t at = now;
    auto expected = onboardingIdentity();
    c.change(value, given, at, expected);
    const auto status = value.Validate(given, at, expected);
    ASSERT_FALSE(status.ok()) << c.why;
    EXPECT_EQ(status.error(), common::errors::shopIntroductionUnavailable) << c.why;
  }
}

TEST(IntroductionChallenge, RefusesAnIdentityThatDiffersInAnyText) {
  // The bound matches the ten entries of the array below. A text added to the identity needs an
  // entry there and a higher bound here to be covered.
  for (std::size_t field = 0; field < 10; ++field) {
    auto value = challenge();
    std::string* texts[] = {&value.identity.siteID,      &value.identity.deviceID,    &value.identity.memberID,
                            &value.identity.publicKey,   &value.identity.hostKey,     &value.identity.peerAddress,
                            &value.identity.httpsOrigin, &value.identity.destination, &value.identity.purpose,
                            &value.identity.invitationID};
    *texts[field] += "x";
    // The expected identity stays unchanged, so one added letter in a single text must be enough
    // for a refusal. The index is printed to tell which text slipped through.
    EXPECT_FALSE(value.Validate(requestID, now, onboardingIdentity()).ok()) << field;
  }
}

// These are both ends of the accepted range, 1 and 95 seconds. The table above holds their refused
// neighbours, 0 and 96.
TEST(IntroductionChallenge, AcceptsAnExpiryExactly95SecondsAhead) {
  EXPECT_TRUE(challenge(now + 95).Validate(requestID, now, onboardingIdentity()).ok());
  EXPECT_TRUE(challenge(now + 1).Validate(requestID, now, onboardingIdentity()).ok());
}

// Written out by hand rather than through EncodeJSON, so the oracle's input does not depend on
// jsonFields. A field added to the challenge must be added here too, or the hashes will part.
nlohmann::json asJson(const IntroductionChallenge& c) {
  const auto& i = c.identity;
  return {{"version", c.version},
          {"requestID", c.requestID},
          {"sessionID", c.sessionID},
          {"nonce", c.nonce},
          {"expiresAt", c.expiresAt},
          {"identity",
           {{"siteID", i.siteID},
            {"deviceID", i.deviceID},
            {"memberID", i.memberID},
            {"publicKey", i.publicKey},
            {"hostKey", i.hostKey},
            {"peerAddress", i.peerAddress},
            {"httpsOrigin", i.httpsOrigin},
            {"destination", i.destination},
            {"purpose", i.purpose},
            {"invitationID", i.invitationID}}}};
}

TEST(IntroductionChallenge, BuildsTheSignalSkeletonWithTheOraclesSiteHash) {
  auto onboarding = challenge();
  auto plain = challenge();
  plain.identity.purpose.clear();
  plain.identity.invitationID.clear();
  // Both questions go in one run, and the answers are read in the same order: first the onboarding
  // challenge, then the plain one.
  const auto hashes = engine::testing::runOracle(
      {{"ops", {{{"op", "siteHash"}, {"challenge", asJson(onboarding)}}, {{"op", "siteHash"}, {"challenge", asJson(plain)}}}}});

  const auto signal = onboarding.Base("client");
  EXPECT_EQ(signal.version, 1);
  EXPECT_EQ(signal.sessionID, onboarding.sessionID);
  EXPECT_EQ(signal.side, "client");
  EXPECT_EQ(signal.siteID, onboarding.identity.siteID);
  EXPECT_EQ(signal.siteHash, hashes[0].get<std::string>());
  EXPECT_EQ(signal.hostKey, onboarding.identity.hostKey);
  EXPECT_EQ(signal.peerKey, onboarding.identity.publicKey);
  EXPECT_EQ(signal.peerAddress, onboarding.identity.peerAddress);
  // The expiry is 60 seconds ahead here, so the signal is dated 30 seconds before now.
  EXPECT_EQ(signal.created, onboarding.expiresAt - 90);
  EXPECT_EQ(signal.expires, onboarding.expiresAt);
  EXPECT_TRUE(signal.username.empty() && signal.password.empty() && signal.candidates.empty());

  EXPECT_EQ(plain.Base("host").siteHash, hashes[1].get<std::string>());
  EXPECT_EQ(plain.Base("host").side, "host");
  // The two challenges differ only in purpose and invitation, so this shows that the hash covers
  // those texts.
  EXPECT_NE(hashes[0], hashes[1]);
}

// A field missing from jsonFields would come back with its default value and break the equality,
// since no field of this challenge holds its default.
TEST(IntroductionChallenge, ReadsBackFromItsOwnJson) {
  const auto text = common::EncodeJSON(challenge());
  ASSERT_TRUE(text);
  IntroductionChallenge back;
  ASSERT_TRUE(common::DecodeStrictJSON(halcyra::asBytes(*text), back));
  EXPECT_EQ(back, challenge());
}

}  // namespace
}  // namespace engine::traversal
