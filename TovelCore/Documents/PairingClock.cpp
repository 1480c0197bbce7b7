#include "TovelCore/Documents/PairingClock.h"

#include "common/CheckedArithmetic.h"

namespace tovel {

using halcyra::exactDifference;

// Every comparison is made on the exact difference, so no input (the extremes
// included) can overflow into a wrong answer.
bool PairingClock::isNotInFuture(std::int64_t issuedAt, std::int64_t now) {
  if (issuedAt < 0 || now < 0) return false;
  return exactDifference(issuedAt, now) <= maximumSkew;
}

bool PairingClock::isWithinLifetime(std::int64_t expiresAt, std::int64_t now, std::int64_t lifetime) {
  if (now < 0 || lifetime < 0 || expiresAt <= now) return false;
  return exactDifference(expiresAt, now) - static_cast<__int128>(lifetime) <= maximumSkew;
}

}  // namespace tovel
