/*
 * Covers the order of timers, cancelling before, during and from inside a callback, and
 * destruction with a timer pending. Tests that need a callback to have run wait on a OneShotSignal
 * for up to ten seconds, so a lost callback fails the test instead of hanging it.
 */
#include "host/internal/common/TimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "host/internal/common/OneShotSignal.h"

using namespace std::chrono_literals;

namespace engine::common {
namespace {

TEST(TimerQueue, RunsCallbacksInDueOrder) {
  TimerQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  OneShotSignal last;
  const auto now = TimerQueue::Clock::now();
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
      if (order.size() == 4) last.raise();
    };
  };
  // Scheduled out of order, so that only sorting by due time (10, 20, 40, 60 ms) can give 1, 2, 3,
  // 4.
  queue.schedule(now + 40ms, record(3));
  queue.schedule(now + 10ms, record(1));
  queue.schedule(now + 60ms, record(4));
  queue.schedule(now + 20ms, record(2));
  ASSERT_TRUE(last.waitFor(10s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TimerQueue, ACancelledTimerNeverRuns) {
  TimerQueue queue;
  std::atomic<bool> ran = false;
  OneShotSignal after;
  const auto id = queue.scheduleAfter(20ms, [&] { ran = true; });
  // Due after the cancelled timer: once this one has run, the other's time has passed too.
  queue.scheduleAfter(40ms, [&] { after.raise(); });
  EXPECT_TRUE(queue.cancel(id));
  EXPECT_FALSE(queue.cancel(id));
  ASSERT_TRUE(after.waitFor(10s));
  EXPECT_FALSE(ran);
}

TEST(TimerQueue, CancelWaitsForARunningCallback) {
  TimerQueue queue;
  OneShotSignal started;
  std::atomic<bool> finished = false;
  const auto id = queue.scheduleAfter(0ms, [&] {
    started.raise();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  // Makes sure the callback has begun, so that cancel finds it running and must sit out its sleep.
  ASSERT_TRUE(started.waitFor(10s));
  EXPECT_FALSE(queue.cancel(id));
  EXPECT_TRUE(finished);
}

TEST(TimerQueue, ACallbackMayCancelItselfAndScheduleMore) {
  TimerQueue queue;
  OneShotSignal second;
  TimerQueue::TimerId self = 0;
  std::mutex mutex;
  // The callback may start before scheduleAfter returns; it blocks on this mutex until self holds
  // the id.
  std::unique_lock hold(mutex);
  self = queue.scheduleAfter(0ms, [&] {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(queue.cancel(self));
    queue.scheduleAfter(0ms, [&] { second.raise(); });
  });
  hold.unlock();
  EXPECT_TRUE(second.waitFor(10s));
}

TEST(TimerQueue, DropsPendingCallbacksWhenDestroyed) {
  std::atomic<bool> ran = false;
  {
    TimerQueue queue;
    queue.scheduleAfter(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace engine::common
