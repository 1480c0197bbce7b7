/*
 * Checks that one raise reaches threads already waiting as well as later callers, and that a wait
 * gives up when its context or its time ends.
 */
#include "host/internal/common/OneShotSignal.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace engine::common {
namespace {

TEST(OneShotSignal, WakesEveryWaiterAndStaysRaised) {
  OneShotSignal signal;
  EXPECT_FALSE(signal.raised());
  std::atomic<int> woken = 0;
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (signal.wait(Context::background())) ++woken;
      });
    }
    // Gives the waiters time to block; one that starts late still counts, since the flag stays
    // raised.
    std::this_thread::sleep_for(10ms);
    signal.raise();
    signal.raise();
  }
  // The jthreads were joined at the end of the block, so all increments are in.
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(signal.raised());
  EXPECT_TRUE(signal.waitFor(0s));
}

TEST(OneShotSignal, AWaitEndsWithItsContextOrTimeout) {
  OneShotSignal signal;
  EXPECT_FALSE(signal.wait(Context::background().withTimeout(10ms)));
  EXPECT_FALSE(signal.waitFor(10ms));
  auto context = Context::background();
  context.cancel();
  EXPECT_FALSE(signal.wait(context));
  // Once raised, even an ended context sees it.
  signal.raise();
  EXPECT_TRUE(signal.wait(context));
}

}  // namespace
}  // namespace engine::common
