/*
 * Brackets unixNow between two readings of std::time, since the second may turn over between the
 * calls.
 */
#include "common/UnixTime.h"

#include <ctime>

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(UnixTime, IsTheSystemClockInWholeSeconds) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const auto now = unixNow();
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace halcyra
