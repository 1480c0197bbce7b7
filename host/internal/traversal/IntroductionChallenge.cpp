/*
 * Checks a shop's challenge against the introduction this device is running, then turns it into
 * the skeleton of the device's own signal. Validate gives the same error for each refusal and
 * changes nothing. Base checks nothing itself, so it belongs after a Validate that passed.
 */
#include "host/internal/traversal/IntroductionChallenge.h"

#include <limits>

#include "common/CheckedArithmetic.h"
#include "common/Digest.h"
#include "common/Hex.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::traversal {
namespace {

constexpr std::int64_t challengeVersion = 2;
constexpr std::int64_t longestChallengeLife = 95;
// The signal of a challenge is dated this long before the challenge's expiry.
constexpr std::int64_t signalLifetime = 90;

}  // namespace

common::Status IntroductionChallenge::Validate(std::string_view expectedRequestID, std::int64_t now,
                                               const IntroductionIdentity& expected) const {
  constexpr auto refused = common::errors::shopIntroductionUnavailable;
  // These rules bind the expected identity; the comparison with the challenge's identity below
  // extends them to the challenge.
  if (!expected.purpose.empty()) {
    if (expected.purpose != "onboarding" || !isLowerUUID(expected.invitationID) ||
        expected.memberID != expected.invitationID) {
      return refused;
    }
  } else if (!expected.invitationID.empty()) {
    return refused;
  }
  if (version != challengeVersion || requestID != expectedRequestID || identity != expected) return refused;
  if (!isLowerUUID(expectedRequestID)) return refused;
  if (!isHexOfBytes(sessionID, 16) || !isHexOfBytes(nonce, 32)) return refused;
  // The first two tests leave a positive difference that fits 64 bits. With now at 1000, expiries
  // 1001 to 1095 pass.
  if (now < 0 || expiresAt <= now || halcyra::exactDifference(expiresAt, now) > longestChallengeLife) return refused;
  return {};
}

Signal IntroductionChallenge::Base(std::string_view side) const {
  Signal signal;
  signal.version = 1;
  signal.sessionID = sessionID;
  signal.side = std::string(side);
  signal.siteID = identity.siteID;
  // A challenge read from JSON is valid UTF-8, so it can always be written.
  signal.siteHash = halcyra::sha256LowerHex(halcyra::asBytes(common::EncodeJSON(*this).value_or("")));
  signal.hostKey = identity.hostKey;
  signal.peerKey = identity.publicKey;
  signal.peerAddress = identity.peerAddress;
  // An expiry 95 seconds ahead dates the signal 5 seconds ahead of now.
  signal.created = halcyra::checkedSubtract(expiresAt, signalLifetime).value_or(std::numeric_limits<std::int64_t>::min());
  signal.expires = expiresAt;
  return signal;
}

}  // namespace engine::traversal
