/*
 * Checks sums and differences right at the 64-bit limits and one step past them.
 */
#include "common/CheckedArithmetic.h"

#include <limits>

#include <gtest/gtest.h>

namespace halcyra {
namespace {

constexpr auto maxTime = std::numeric_limits<std::int64_t>::max();
constexpr auto minTime = std::numeric_limits<std::int64_t>::min();

TEST(CheckedArithmetic, ReportsOverflowInsteadOfWrapping) {
  EXPECT_EQ(checkedAdd(maxTime - 5, 5), maxTime);
  EXPECT_FALSE(checkedAdd(maxTime - 5, 6).has_value());
  EXPECT_FALSE(checkedAdd(minTime, -1).has_value());
  EXPECT_EQ(checkedSubtract(minTime + 1, 1), minTime);
  EXPECT_FALSE(checkedSubtract(minTime, 1).has_value());
  // Negating the minimum gives 2^63, one more than the maximum.
  EXPECT_FALSE(checkedSubtract(0, minTime).has_value());
  // The exact result is 2^64 - 1, which needs the wider type.
  EXPECT_GT(exactDifference(maxTime, minTime), static_cast<__int128>(maxTime));
}

}  // namespace
}  // namespace halcyra
