/*
 * Tests the two clock rules with tables of times and expected answers. Each table walks both sides
 * of the edges set by the skew of 5, then adds negative times and the ends of the 64-bit range,
 * where plain addition or subtraction would overflow.
 */
#include "TovelCore/Documents/PairingClock.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tovel {
namespace {

constexpr std::int64_t maxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minTime = std::numeric_limits<std::int64_t>::min();

struct IssueCase {
  std::int64_t issuedAt;
  std::int64_t now;
  bool accepted;
};

TEST(PairingClock, IssueTimeMayLeadTheClockByFiveSecondsAtMost) {
  // The edge is inclusive: 1005 at 1000 leads by exactly 5 and passes, 1006 fails. An old issue
  // time passes however far back it lies, as long as it is not negative.
  const IssueCase cases[] = {
      {1000, 1000, true},
      {1005, 1000, true},
      {1006, 1000, false},
      {0, 1000, true},
      {0, 0, true},
      {5, 0, true},
      {6, 0, false},
      {-1, 1000, false},
      {1000, -1, false},
      // Extremes: an overflowing now + 5 or issuedAt - now must not decide.
      {maxTime, maxTime, true},
      {maxTime, maxTime - 5, true},
      {maxTime, maxTime - 6, false},
      {maxTime, 0, false},
      {0, maxTime, true},
      {minTime, maxTime, false},
      {maxTime, minTime, false},
      {minTime, minTime, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingClock::isNotInFuture(c.issuedAt, c.now), c.accepted)
        << "issuedAt " << c.issuedAt << " now " << c.now;
  }
}

struct LifetimeCase {
  std::int64_t expiresAt;
  std::int64_t now;
  std::int64_t lifetime;
  bool accepted;
};

TEST(PairingClock, ExpiryMustLieAheadAndWithinTheLifetimePlusSkew) {
  // The lifetime only sets the upper edge, so a lifetime of 0 still accepts an expiry up to 5
  // ahead. For an expiry of maxTime at 0, a lifetime of maxTime - 5 leaves exactly 5 and passes,
  // while maxTime - 6 leaves 6 and fails.
  const LifetimeCase cases[] = {
      {1000, 1000, 120, false},
      {999, 1000, 120, false},
      {1001, 1000, 120, true},
      {1125, 1000, 120, true},
      {1126, 1000, 120, false},
      {1005, 1000, 0, true},
      {1006, 1000, 0, false},
      {1001, -1, 120, false},
      {1001, 1000, -1, false},
      // Extremes: none of these may overflow into a wrong answer.
      {maxTime, 0, maxTime, true},
      {maxTime, 0, maxTime - 5, true},
      {maxTime, 0, maxTime - 6, false},
      {maxTime, maxTime - 1, 0, true},
      {maxTime, maxTime, maxTime, false},
      {maxTime, 0, 0, false},
      {minTime, 0, maxTime, false},
      {maxTime, minTime, maxTime, false},
      {1001, 1000, minTime, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingClock::isWithinLifetime(c.expiresAt, c.now, c.lifetime), c.accepted)
        << "expiresAt " << c.expiresAt << " now " << c.now << " lifetime " << c.lifetime;
  }
}

}  // namespace
}  // namespace tovel
