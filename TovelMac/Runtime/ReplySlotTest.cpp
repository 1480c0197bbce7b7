/*
 * Checks that a reply slot keeps its first resolution and hands it to the waiter, whether it comes
 * from racing threads, before the wait or after a cancellation. Each test turns a private main
 * context by hand, so posted resumptions run at known points.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/Runtime/Spawn.h"

namespace tovel::co {
namespace {

using namespace std::chrono_literals;

Task<std::string> await(ReplySlot<std::string> slot) { co_return co_await slot.wait(); }

// A provider reply and its time-out racing from two threads: exactly one resolution
// wins, and the waiter gets the winner's value.
TEST(ReplySlot, ResolvedFromTwoThreadsTakesTheFirst) {
  PrivateMainContext main;
  for (int round = 0; round < 50; ++round) {
    ReplySlot<std::string> slot;
    std::string received;
    // The slot and the output go in as parameters, which the coroutine frame keeps; captures would
    // die with the temporary lambda.
    TaskHandle waiter = spawn(main.get(), [](ReplySlot<std::string> reply, std::string& out) -> Task<void> {
      out = co_await await(reply);
    }(slot, received));
    // Runs the spawned task up to its wait, so the race meets a suspended waiter.
    drain(main.get());
    std::atomic<bool> go{false};
    bool replyWon = false;
    bool timeoutWon = false;
    std::thread reply([&] {
      while (!go) std::this_thread::yield();
      replyWon = slot.resolve("reply");
    });
    std::thread timeout([&] {
      while (!go) std::this_thread::yield();
      timeoutWon = slot.resolve("timeout");
    });
    // Releases both threads together to make their calls overlap.
    go = true;
    reply.join();
    timeout.join();
    // The winner only posted the resumption; it runs here.
    iterateUntil(main.get(), [&] { return waiter.isFinished(); });
    ASSERT_NE(replyWon, timeoutWon);
    EXPECT_EQ(received, replyWon ? "reply" : "timeout");
    EXPECT_FALSE(slot.resolve("late"));
  }
}

TEST(ReplySlot, AResolutionBeforeTheWaitIsHandedOverWithoutSuspending) {
  PrivateMainContext main;
  ReplySlot<std::string> slot;
  EXPECT_TRUE(slot.resolve("early"));
  EXPECT_TRUE(slot.isResolved());
  // The value is already there, so await_ready lets the task go on without a posted resumption.
  EXPECT_EQ(runToCompletion(main.get(), await(slot)), "early");
}

// The wait of a provider message ends with its reply or its time-out, never with the
// cancellation of the waiting task.
TEST(ReplySlot, CancellingTheWaiterDoesNotEndTheWait) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  ReplySlot<std::string> slot;
  std::string received;
  auto timeout = clock.startBackgroundTimer(ClockKind::continuous, clock.continuousNow() + 5s,
                                            [slot] { slot.resolve("timed out"); });
  TaskHandle waiter = spawn(main.get(), [](ReplySlot<std::string> reply, std::string& out) -> Task<void> {
    out = co_await await(reply);
  }(slot, received));
  drain(main.get());
  waiter.cancel();
  // Would run any resumption that the cancellation had posted.
  drain(main.get());
  EXPECT_FALSE(waiter.isFinished());
  // 4999 ms is 1 ms short of the 5 s deadline; the next step reaches it exactly.
  clock.advance(4999ms);
  EXPECT_FALSE(waiter.isFinished());
  clock.advance(1ms);
  iterateUntil(main.get(), [&] { return waiter.isFinished(); });
  EXPECT_EQ(received, "timed out");
}

}  // namespace
}  // namespace tovel::co
