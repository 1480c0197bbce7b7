/*
 * Checks how contexts end: by cancellation, by deadline and through their parents, and that the
 * first error stays. Later tests cover callbacks, blocked waits and many threads sharing one root.
 * Several use an hour as a time that will not pass during the test, so an end seen there must come
 * from a cancellation.
 */
#include "host/internal/common/Context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace engine::common {
namespace {

TEST(Context, BackgroundRunsUntilCancelled) {
  auto context = Context::background();
  EXPECT_FALSE(context.done());
  EXPECT_FALSE(context.err());
  EXPECT_FALSE(context.deadline());
  context.cancel();
  EXPECT_TRUE(context.done());
  EXPECT_EQ(context.err(), errors::cancelled);
}

TEST(Context, CancellingAParentEndsItsChildrenButNotTheOtherWay) {
  auto parent = Context::background();
  auto child = parent.withCancel();
  // Its own deadline is an hour away, so the cancelled error below must have come down from child.
  auto grandchild = child.withTimeout(1h);
  auto sibling = parent.withCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err(), errors::cancelled);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  EXPECT_TRUE(sibling.done());
}

TEST(Context, ADeadlineEndsItWithDeadlineExceeded) {
  auto parent = Context::background();
  auto context = parent.withTimeout(20ms);
  // Inherits the 20 ms deadline although it asks for none.
  auto child = context.withCancel();
  context.wait();
  EXPECT_EQ(context.err(), errors::deadlineExceeded);
  // The child took the parent's error, not a cancellation of its own.
  child.wait();
  EXPECT_EQ(child.err(), errors::deadlineExceeded);
  EXPECT_FALSE(parent.done());
  // Cancelling afterwards changes nothing.
  context.cancel();
  EXPECT_EQ(context.err(), errors::deadlineExceeded);
}

TEST(Context, IsDoneExactlyAtAPastDeadline) {
  // The deadline has passed before the context exists, so done() must be true at once, whether or
  // not the timer thread has run yet.
  auto context = Context::background().withDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(context.done());
  EXPECT_EQ(context.err(), errors::deadlineExceeded);
}

TEST(Context, AChildKeepsTheEarlierDeadline) {
  const auto soon = Context::Clock::now() + 1h;
  auto parent = Context::background().withDeadline(soon);
  // Asking for two hours under a one-hour parent yields the parent's hour. Asking for no deadline
  // yields it as well, while 59 minutes is earlier and is kept.
  EXPECT_EQ(parent.withDeadline(soon + 1h).deadline(), soon);
  EXPECT_EQ(parent.withCancel().deadline(), soon);
  EXPECT_EQ(parent.withDeadline(soon - 1min).deadline(), soon - 1min);
  // A timeout beyond the clock's range is no deadline.
  EXPECT_FALSE(Context::background().withTimeout(Context::Clock::duration::max()).deadline());
}

TEST(Context, AChildOfAnEndedParentStartsEnded) {
  auto parent = Context::background();
  parent.cancel();
  // Deriving registers a callback on a stop source that has already fired, so the child is ended
  // before withTimeout returns and takes the parent's error instead of waiting for its hour.
  auto child = parent.withTimeout(1h);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), errors::cancelled);
}

TEST(Context, RunsCallbacksOnceWhenItEndsAndNotAfterUnregistering) {
  auto context = Context::background().withCancel();
  std::atomic<int> runs = 0;
  std::atomic<int> dropped = 0;
  // The registration must be held in a variable; the next line destroys its own at once, and that
  // callback must not run.
  auto registration = context.onDone([&] { ++runs; });
  context.onDone([&] { ++dropped; }).reset();
  context.cancel();
  context.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once.
  auto late = context.onDone([&] { ++runs; });
  // One run came from the first cancel and one from the late registration; the second cancel added
  // none.
  EXPECT_EQ(runs, 2);
}

TEST(Context, SleepEndsEarlyWhenCancelledFromAnotherThread) {
  auto context = Context::background().withCancel();
  // The lambda copies the context, and copies share one state, so cancelling the copy wakes the
  // sleep below.
  std::jthread canceller([context] {
    std::this_thread::sleep_for(20ms);
    context.cancel();
  });
  EXPECT_EQ(context.sleep(1h).error(), errors::cancelled);
  EXPECT_TRUE(Context::background().sleep(1ms).ok());
}

TEST(Context, WaitForWakesWhenTheContextEnds) {
  auto context = Context::background().withTimeout(20ms);
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  // The predicate can never hold, so false shows that the wait was ended by the context.
  EXPECT_FALSE(context.waitFor(condition, lock, [] { return false; }));
  EXPECT_EQ(context.err(), errors::deadlineExceeded);
}

// Eight threads make 500 rounds each on one shared root, racing timers, cancellations and
// destruction against each other. It mainly looks for crashes and deadlocks; the one explicit
// check is that ending children leaves the root running.
TEST(Context, SurvivesManyThreadsEndingAndDroppingContexts) {
  auto root = Context::background();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([root] {
      for (int i = 0; i < 500; ++i) {
        // Timeouts run from 0 to 6 microseconds, so some contexts are ended from birth and others
        // may end while they are being used or destroyed.
        auto a = root.withTimeout(std::chrono::microseconds(i % 7));
        auto b = a.withCancel();
        // Destroyed first in each round, then b, then a, so callbacks are unregistered while
        // timers may be firing.
        auto registration = b.onDone([] {});
        if (i % 2) a.cancel();
        (void)b.done();
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(root.done());
}

}  // namespace
}  // namespace engine::common
