/*
 * Exercises the coroutine runtime end to end: lazy start, values and exceptions, cancellation, and
 * the thread on which a suspended task resumes. The test thread owns a private main context and
 * moves it by hand, with drain to bring a task to its first suspension and iterateUntil to run it
 * to its end. Bodies report through references to locals of the test, so each test iterates until
 * its task has finished before those locals go away.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/Runtime/Spawn.h"

namespace tovel::co {
namespace {

using namespace std::chrono_literals;

// The log entry marks when the body really runs, as opposed to when the function is called.
Task<int> answer(std::vector<std::string>& log) {
  log.push_back("answer");
  co_return 42;
}

Task<int> failing() {
  throw std::runtime_error("refused");
  // Never reached, but a co_return is what makes this function a coroutine. Without it the
  // exception would leave the call itself and not travel through the awaiter.
  co_return 0;
}

TEST(Task, IsLazyAndCarriesValuesAndExceptionsToItsAwaiter) {
  PrivateMainContext main;
  std::vector<std::string> log;
  auto outer = [](std::vector<std::string>& steps) -> Task<std::string> {
    Task<int> pending = answer(steps);
    steps.push_back("before");
    // The body of answer starts here, not where pending was created, so "before" is logged ahead
    // of "answer".
    int value = co_await std::move(pending);
    try {
      co_await failing();
    } catch (const std::runtime_error& error) {
      steps.push_back(error.what());
    }
    co_return std::to_string(value);
  };
  EXPECT_EQ(runToCompletion(main.get(), outer(log)), "42");
  EXPECT_EQ(log, (std::vector<std::string>{"before", "answer", "refused"}));
  // The exception crosses two tasks: failing stores it in its promise, the wrapper of
  // runToCompletion catches it, and it is rethrown on this thread.
  EXPECT_THROW(runToCompletion(main.get(), failing()), std::runtime_error);
}

TEST(Task, SpawnStartsInALaterIterationAndDropsTheBodysError) {
  PrivateMainContext main;
  bool started = false;
  auto body = [](bool& flag) -> Task<void> {
    flag = true;
    throw std::runtime_error("nobody awaits this");
    // Unreachable, but it keeps the lambda a coroutine; otherwise the throw would happen in the
    // call that builds the argument of spawn.
    co_return;
  };
  TaskHandle handle = spawn(main.get(), body(started));
  EXPECT_FALSE(started);
  EXPECT_FALSE(handle.isFinished());
  iterateUntil(main.get(), [&] { return handle.isFinished(); });
  EXPECT_TRUE(started);
  // Ending by an exception counts as finished but not as cancelled.
  EXPECT_FALSE(handle.isCancelled());
}

// The sleep of a remote setup's approval wait: 15 s on the continuous clock, cancelled
// by a pause from another thread while it sleeps.
TEST(Cancellation, EndsAFifteenSecondContinuousSleepAtOnce) {
  PrivateMainContext main;
  Clock& clock = Clock::system();
  auto sleeper = [](Clock& time) -> Task<std::string> {
    try {
      co_await time.sleepFor(15s);
    } catch (const CancellationError& error) {
      co_return std::string(error.domain()) + ":" + std::to_string(error.code());
    }
    co_return "slept";
  };
  const Duration begin = clock.continuousNow();
  TaskHandle handle;
  std::thread canceller;
  // This lambda may capture because it is a named local that lives until the test ends. The
  // coroutine reaches its captures through the closure object, so a temporary closure would leave
  // them dangling after the first suspension.
  auto run = [&]() -> Task<std::string> {
    // Started from inside the body, when runToCompletion has already filled in handle; a thread
    // started earlier could cancel an empty one.
    canceller = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      handle.cancel();
    });
    co_return co_await sleeper(clock);
  };
  const std::string outcome = runToCompletion(main.get(), run(), &handle);
  canceller.join();
  EXPECT_EQ(outcome, "tovel.CancellationError:1");
  // The cancel comes after about 50 ms. The 5 s limit leaves room for a slow machine and is still
  // far below the 15 s that an uninterrupted sleep would take.
  EXPECT_LT(clock.continuousNow() - begin, 5s);
}

TEST(Cancellation, BeforeASleepBeginsItEndsWithoutWaiting) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  bool cancelled = false;
  auto body = [](Clock& time, bool& seen) -> Task<void> {
    try {
      // Nothing in this test advances the fake clock, so cancellation is what has to end this
      // sleep.
      co_await time.sleepFor(90s);
    } catch (const CancellationError&) {
      seen = true;
    }
  };
  TaskHandle handle = spawn(main.get(), body(clock, cancelled));
  // The body has not run yet, so it enters the sleep with its stop already requested.
  handle.cancel();
  iterateUntil(main.get(), [&] { return handle.isFinished(); });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A superseded attempt: cancelled while its engine call runs, the call still ends (it
// cannot be interrupted) and the attempt stops at the check that follows it.
TEST(Cancellation, ASupersededAttemptStopsAtItsNextCheck) {
  PrivateMainContext main;
  std::atomic<bool> releaseEngine{false};
  std::atomic<bool> engineEntered{false};
  std::vector<std::string> steps;
  auto attempt = [](std::vector<std::string>& log, std::atomic<bool>& entered,
                    std::atomic<bool>& release) -> Task<void> {
    co_await checkCancelled();
    log.push_back("claim");
    // Runs on another thread and captures only references, so it can be written inline. The
    // atomics let the test hold the call open for as long as it needs.
    int status = co_await runDetached([&] {
      entered = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return 200;
    });
    log.push_back("engine " + std::to_string(status));
    try {
      co_await checkCancelled();
    } catch (const CancellationError&) {
      log.push_back("stopped");
      // Rethrown after logging, so the attempt ends here and "approval" is never reached.
      throw;
    }
    log.push_back("approval");
  };
  TaskHandle first = spawn(main.get(), attempt(steps, engineEntered, releaseEngine));
  // Brings the attempt up to its suspension in the detached call; the loop below then waits until
  // the worker is inside that call.
  drain(main.get());
  while (!engineEntered) std::this_thread::sleep_for(1ms);
  // Cancel before release: in the other order the call could return and the attempt pass its
  // second check before the cancellation arrived.
  first.cancel();
  releaseEngine = true;
  iterateUntil(main.get(), [&] { return first.isFinished(); });
  EXPECT_EQ(steps, (std::vector<std::string>{"claim", "engine 200", "stopped"}));
}

TEST(Cancellation, HandlerRunsOnceOnTheCancellingThreadOrAtOnceWhenAlreadyCancelled) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  ReplySlot<std::string> latch;
  std::atomic<int> calls{0};
  std::thread::id handlerThread;
  auto body = [](ReplySlot<std::string> slot, std::atomic<int>& count, std::thread::id& where) -> Task<std::string> {
    std::stop_token token = co_await cancellationToken();
    // A named object in a statement without a co_await. The lambda captures a slot, which has a
    // destructor, and must not be a temporary of an awaiting statement.
    CancellationHandler onCancel(token, [slot, &count, &where] {
      ++count;
      where = std::this_thread::get_id();
      slot.resolve("cancelled");
    });
    co_return co_await slot.wait();
  };
  std::string result;
  // spawn takes a Task<void>, so a small outer task awaits the real one and stores its string in
  // result.
  TaskHandle handle = spawn(main.get(), [](std::string& out, auto task) -> Task<void> { out = co_await std::move(task); }(
                                            result, body(latch, calls, handlerThread)));
  // Lets the body install its handler and suspend in the wait, so that the handler runs from the
  // cancel on the other thread.
  drain(main.get());
  std::thread other([&] { handle.cancel(); });
  // Read before join, because a joined std::thread no longer has the id.
  const std::thread::id otherId = other.get_id();
  other.join();
  iterateUntil(main.get(), [&] { return handle.isFinished(); });
  EXPECT_EQ(result, "cancelled");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handlerThread, otherId);
  // A second cancel requests nothing new, so the count stays at 1.
  handle.cancel();
  EXPECT_EQ(calls, 1);

  // Already cancelled when the handler is installed: it runs at once.
  ReplySlot<std::string> second;
  TaskHandle early = spawn(main.get(), [](std::string& out, auto task) -> Task<void> { out = co_await std::move(task); }(
                                           result, body(second, calls, handlerThread)));
  // Cancelled before the body starts. The handler therefore runs during its own construction, on
  // the main thread, and resolves the slot before the wait on it begins.
  early.cancel();
  iterateUntil(main.get(), [&] { return early.isFinished(); });
  // The count carries over from the first half: one call there and one here.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(Cancellation, AHandlerIsRemovedWhenItsOperationEnds) {
  PrivateMainContext main;
  int calls = 0;
  TaskHandle handle;
  auto body = [](int& count, TaskHandle& self) -> Task<void> {
    {
      std::stop_token token = co_await cancellationToken();
      CancellationHandler onCancel(token, [&count] { ++count; });
      co_await checkCancelled();
    }
    // The handler went out of scope with the block above, so this cancel finds nothing to call and
    // the count stays 0.
    self.cancel();
    EXPECT_TRUE(co_await isCancelled());
  };
  // The body cancels itself through this variable. That works because spawn returns, and the
  // assignment is done, before the body starts.
  handle = spawn(main.get(), body(calls, handle));
  iterateUntil(main.get(), [&] { return handle.isFinished(); });
  EXPECT_EQ(calls, 0);
}

// Every way a suspended task comes back (a cancelled sleep, a fired timer, a resolved
// slot, a finished detached call) is posted: it never runs inside the caller's lock,
// and always on the thread of the main context.
TEST(Resumption, NeverRunsInsideTheResolversLockAndAlwaysOnTheMainThread) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  // Stands for a lock held by the resolver: it is true just while the cancel or resolve call is
  // running, so a task resumed within that call would note "inside".
  std::atomic<bool> insideLock{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::string> seen;
  auto observe = [&](const std::string& what) {
    seen.push_back(what + (insideLock ? " inside" : " outside") +
                   (std::this_thread::get_id() == mainThread ? " main" : " other"));
  };

  // Cancellation of a sleep, from the main thread, inside a lock.
  TaskHandle sleeper = spawn(main.get(), [](Clock& time, decltype(observe)& note) -> Task<void> {
    try {
      co_await time.sleepFor(30s);
    } catch (const CancellationError&) {
      note("cancelled sleep");
    }
  }(clock, observe));
  drain(main.get());
  insideLock = true;
  sleeper.cancel();
  insideLock = false;
  iterateUntil(main.get(), [&] { return sleeper.isFinished(); });

  // A slot resolved inside a lock, once from this thread and once from another.
  for (bool fromOtherThread : {false, true}) {
    ReplySlot<int> slot;
    TaskHandle waiter = spawn(main.get(), [](ReplySlot<int> reply, decltype(observe)& note) -> Task<void> {
      co_await reply.wait();
      note("slot");
    }(slot, observe));
    // The waiter has to be suspended in its wait first; otherwise it would find the slot resolved
    // and no resumption would be tested.
    drain(main.get());
    auto resolveLocked = [&] {
      insideLock = true;
      slot.resolve(1);
      insideLock = false;
    };
    if (fromOtherThread) {
      std::thread(resolveLocked).join();
    } else {
      resolveLocked();
    }
    iterateUntil(main.get(), [&] { return waiter.isFinished(); });
  }

  // A detached call that returns while its thread holds a lock of its own is already
  // covered by the post; what the task sees is the main thread.
  TaskHandle detached = spawn(main.get(), [](decltype(observe)& note) -> Task<void> {
    co_await runDetached([] { return 1; });
    note("detached");
  }(observe));
  iterateUntil(main.get(), [&] { return detached.isFinished(); });

  // One entry per resumption in the order of the steps above; the two equal slot entries come from
  // the two rounds of the loop.
  EXPECT_EQ(seen, (std::vector<std::string>{"cancelled sleep outside main", "slot outside main", "slot outside main",
                                            "detached outside main"}));
}

TEST(Detached, CarriesTheCallsExceptionAndRunsOffTheMainThread) {
  PrivateMainContext main;
  const std::thread::id mainThread = std::this_thread::get_id();
  auto body = [](std::thread::id mainId) -> Task<bool> {
    std::thread::id worker = co_await runDetached([] { return std::this_thread::get_id(); });
    try {
      co_await runDetached([] { throw std::runtime_error("engine refused"); });
    } catch (const std::runtime_error&) {
      // The ids are compared in the catch block, so a true result proves both that the exception
      // arrived and that the first call ran on another thread.
      co_return worker != mainId;
    }
    co_return false;
  };
  EXPECT_TRUE(runToCompletion(main.get(), body(mainThread)));
}

}  // namespace
}  // namespace tovel::co
