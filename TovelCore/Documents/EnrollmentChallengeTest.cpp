/*
 * Exercises the challenge's checks, its proof bytes and its JSON form. Each test starts from one
 * valid sample built by the fixture, changes the fields it is about, and either expects verify to
 * pass or names the error it must throw. The expected site, device and key are mostly taken from
 * the sample itself, so that only the changed field can decide the result. The proof test spells
 * its bytes out literally, because a shop has to arrive at the same ones.
 */
#include "TovelCore/Documents/EnrollmentChallenge.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestSigner.h"
#include "common/Bytes.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::uuidFilledWith;

// The sample expires at 1060, 60 ahead of this time and so inside the accepted range of 1 to 125.
constexpr std::int64_t now = 1000;

class EnrollmentChallengeTest : public ::testing::Test {
 protected:
  // The UUIDs contain letters, so the upper-case JSON form and the lower-case proof form differ
  // visibly. The nonce starts as 64 characters and six are replaced by six, which keeps the length
  // valid.
  EnrollmentChallenge challenge() const {
    return EnrollmentChallenge{*halcyra::Uuid::parse("A1B2C3D4-0000-4000-8000-00000000000A"),
                               *halcyra::Uuid::parse("B1B2C3D4-0000-4000-8000-00000000000B"),
                               *halcyra::Uuid::parse("C1B2C3D4-0000-4000-8000-00000000000C"),
                               *halcyra::Uuid::parse("D1B2C3D4-0000-4000-8000-00000000000D"),
                               key,
                               std::string(64, 'a').replace(0, 6, "0123ef"),
                               1060};
  }

  // Site and device come from the challenge under test, so these comparisons hold by construction
  // and only the nonce, the expiry and the key are really put to the test.
  void expectVerifies(const EnrollmentChallenge& c, std::int64_t at = now) const {
    EXPECT_NO_THROW(c.verify(c.siteID, c.deviceID, key, at));
  }

  const PublicKey key = PublicKey("ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=");
};

TEST_F(EnrollmentChallengeTest, ChecksSiteThenDeviceThenNonceThenExpiry) {
  const auto good = challenge();
  expectVerifies(good);
  const auto otherSite = uuidFilledWith(1);
  const auto otherDevice = uuidFilledWith(2);
  const auto otherKey = keyFilledWith(3);

  // Everything wrong at once: the site is reported.
  auto allWrong = good;
  // These two fields stay wrong while the calls below correct one expected argument at a time, so
  // each call gets one check further before it throws.
  allWrong.nonce = "short";
  allWrong.expiresAt = 0;
  EXPECT_TOVEL_ERROR(allWrong.verify(otherSite, otherDevice, otherKey, now), TovelError::wrongShop);
  // Right site, the rest wrong: the device.
  EXPECT_TOVEL_ERROR(allWrong.verify(good.siteID, otherDevice, otherKey, now), TovelError::wrongDevice);
  // Right device, another key: still the device.
  EXPECT_TOVEL_ERROR(allWrong.verify(good.siteID, good.deviceID, otherKey, now), TovelError::wrongDevice);
  // Device and key right: the nonce, then (once the nonce is fine) the expiry.
  EXPECT_TOVEL_ERROR(allWrong.verify(good.siteID, good.deviceID, key, now), TovelError::expiredInvitation);
  // With the nonce restored, the expiry of 0 is not after 1000, so the same error now comes from
  // the clock check.
  allWrong.nonce = good.nonce;
  EXPECT_TOVEL_ERROR(allWrong.verify(good.siteID, good.deviceID, key, now), TovelError::expiredInvitation);
}

TEST_F(EnrollmentChallengeTest, MemberAndInvitationAreNotComparedHere) {
  auto c = challenge();
  // Neither value matches the sample any more, yet verify passes because it has no expected member
  // or invitation to compare with.
  c.memberID = uuidFilledWith(9);
  c.invitationID = uuidFilledWith(8);
  expectVerifies(c);
}

TEST_F(EnrollmentChallengeTest, ANonceIsExactly64LowerCaseHexDigits) {
  const struct {
    const char* name;
    std::string nonce;
    bool accepted;
  } cases[] = {
      {"64 digits", std::string(64, 'f'), true},
      {"63 digits", std::string(63, 'f'), false},
      {"65 digits", std::string(65, 'f'), false},
      {"an upper-case digit", std::string(63, 'f') + "F", false},
      {"a non-hex letter", std::string(63, 'f') + "g", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto withNonce = challenge();
    // Everything but the nonce stays valid, so a refusal can only come from the length or the
    // digit check.
    withNonce.nonce = c.nonce;
    if (c.accepted) {
      expectVerifies(withNonce);
    } else {
      EXPECT_TOVEL_ERROR(withNonce.verify(withNonce.siteID, withNonce.deviceID, key, now),
                         TovelError::expiredInvitation);
    }
  }
}

TEST_F(EnrollmentChallengeTest, ExpiryWithinTwoMinutesAndTheSkew) {
  constexpr auto maxTime = std::numeric_limits<std::int64_t>::max();
  constexpr auto minTime = std::numeric_limits<std::int64_t>::min();
  // The upper edge is 120 + 5: 1125 at 1000 is 125 ahead and passes, 1126 is 126 ahead and fails.
  // An expiry equal to the current time has already passed, and a negative current time is refused
  // whatever the expiry. The rows with the extreme values would go wrong if the difference were
  // taken in 64 bits.
  const struct {
    std::int64_t expiresAt;
    std::int64_t at;
    bool accepted;
  } cases[] = {
      {1000, 1000, false}, {1001, 1000, true},        {1125, 1000, true},        {1126, 1000, false},
      {1001, -1, false},   {maxTime, maxTime - 1, true}, {maxTime, minTime, false}, {minTime, 1000, false},
      {maxTime, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.expiresAt) + " at " + std::to_string(c.at));
    auto timed = challenge();
    timed.expiresAt = c.expiresAt;
    if (c.accepted) {
      expectVerifies(timed, c.at);
    } else {
      EXPECT_TOVEL_ERROR(timed.verify(timed.siteID, timed.deviceID, key, c.at), TovelError::expiredInvitation);
    }
  }
}

TEST_F(EnrollmentChallengeTest, ProofMessageIsTheEightFieldsJoinedByNul) {
  // The NULs are added as single characters because a literal with an embedded NUL would be cut
  // short when converted to a string.
  const std::string expected =
      std::string("Dunmarrow Skyes/k5/harvest-quail-embers") + '\0' + "a1b2c3d4-0000-4000-8000-00000000000a" + '\0' +
      "b1b2c3d4-0000-4000-8000-00000000000b" + '\0' + "c1b2c3d4-0000-4000-8000-00000000000c" + '\0' +
      "d1b2c3d4-0000-4000-8000-00000000000d" + '\0' + "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=" + '\0' +
      "0123ef" + std::string(58, 'a') + '\0' + "1060";
  const auto message = challenge().proofMessage();
  EXPECT_EQ(halcyra::toString(message), expected);
  // 298 is everything but the expiry digits: 39 for the purpose, 4 x 36 for the UUIDs, 44 for the
  // key, 64 for the nonce and 7 separators. The 4 is the length of "1060".
  EXPECT_EQ(message.size(), 298u + 4u);
  EXPECT_EQ(EnrollmentChallenge::proofPurpose.size(), 39u);

  auto negative = challenge();
  negative.expiresAt = std::numeric_limits<std::int64_t>::min();
  const auto text = halcyra::toString(negative.proofMessage());
  // The length of 21 is given explicitly, one NUL plus the 20 characters of the number, since the
  // literal begins with a NUL. Building the proof accepts an expiry that verify would refuse.
  EXPECT_TRUE(text.ends_with(std::string("\0-9223372036854775808", 21)));
}

TEST_F(EnrollmentChallengeTest, JsonFormRequiresEveryField) {
  const auto json = challenge().toJson();
  EXPECT_EQ(json["siteID"], "A1B2C3D4-0000-4000-8000-00000000000A");
  const auto back = EnrollmentChallenge::fromJson(json);
  // The type has no equality operator, so the proof messages are compared; they cover all seven
  // members.
  EXPECT_EQ(back.proofMessage(), challenge().proofMessage());

  for (const char* field : {"siteID", "memberID", "invitationID", "deviceID", "publicKey", "nonce", "expiresAt"}) {
    SCOPED_TRACE(field);
    auto missing = json;
    missing.erase(field);
    EXPECT_THROW(EnrollmentChallenge::fromJson(missing), DecodingError);
  }
  auto lowerCase = json;
  lowerCase["siteID"] = "a1b2c3d4-0000-4000-8000-00000000000a";
  EXPECT_EQ(EnrollmentChallenge::fromJson(lowerCase).siteID, challenge().siteID);
  auto badKey = json;
  // The same key without its final "=". The text is present and is a string, so the failure is an
  // invalid key and not a DecodingError.
  badKey["publicKey"] = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ";
  EXPECT_TOVEL_ERROR(EnrollmentChallenge::fromJson(badKey), TovelError::invalidKey);
  // The nonce rule belongs to verify, not to reading.
  auto shortNonce = json;
  shortNonce["nonce"] = "ab";
  EXPECT_EQ(EnrollmentChallenge::fromJson(shortNonce).nonce, "ab");
}

}  // namespace
}  // namespace tovel
