#include "host/internal/wireguard/ReplayFilter.h"

#include <gtest/gtest.h>

namespace engine::wireguard {
namespace {

constexpr std::uint64_t limit = 1ULL << 60;

TEST(ReplayFilterTest, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayFilter filter;
  EXPECT_TRUE(filter.validate(0, limit));
  EXPECT_FALSE(filter.validate(0, limit));
  EXPECT_TRUE(filter.validate(5, limit));
  EXPECT_TRUE(filter.validate(3, limit));  // late but new
  EXPECT_FALSE(filter.validate(3, limit));
  EXPECT_TRUE(filter.validate(10000, limit));
  // Exactly the window behind the highest is still accepted; one more is not.
  EXPECT_TRUE(filter.validate(10000 - ReplayFilter::windowSize, limit));
  EXPECT_FALSE(filter.validate(10000 - ReplayFilter::windowSize - 1, limit));
  EXPECT_FALSE(filter.validate(5, limit));
}

TEST(ReplayFilterTest, AJumpFarAheadForgetsTheOldWindow) {
  ReplayFilter filter;
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(filter.validate(i, limit));
  std::uint64_t far = 200 + 10 * ReplayFilter::windowSize;
  EXPECT_TRUE(filter.validate(far, limit));
  // Counters in the ring slots that the old window used are new again here.
  EXPECT_TRUE(filter.validate(far - 64, limit));
  EXPECT_FALSE(filter.validate(far - 64, limit));
}

TEST(ReplayFilterTest, RefusesTheLimitAndResets) {
  ReplayFilter filter;
  EXPECT_FALSE(filter.validate(limit, limit));
  EXPECT_TRUE(filter.validate(limit - 1, limit));
  filter.reset();
  EXPECT_TRUE(filter.validate(1, limit));
}

}  // namespace
}  // namespace engine::wireguard
