/*
 * Exercises virtual and real time through the same Clock interface. Most FakeClock tests spawn
 * coroutines that append their name and elapsed milliseconds to a log, then move the clock and
 * compare the log, which checks both the firing order and the time seen on waking. The SystemClock
 * tests wait for real time and therefore compare no exact times. The last test needs no clock: it
 * pins down the limits of the duration helpers.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"

namespace tovel::co {
namespace {

using namespace std::chrono_literals;

using Log = std::vector<std::string>;

// Each round sleeps relative to the time at which it woke, so six rounds of 15 s on a virtual
// clock give 15000, 30000 and so on up to 90000. The name is taken by value and lives in the
// coroutine frame; the clock and log are references and must outlive the task.
Task<void> sleeper(Clock& clock, Duration origin, std::string name, Duration each, int times, Log& log,
                   ClockKind kind = ClockKind::continuous) {
  for (int i = 0; i < times; ++i) {
    co_await clock.sleepFor(each, kind);
    log.push_back(name + "@" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now(kind) - origin).count()));
  }
}

// The deadline is computed when the body runs. Virtual time has not moved by then, so it is origin
// + 1 s and the entry reads E@1000.
Task<void> untilOneSecondLater(Clock& clock, Duration origin, Log& log) {
  co_await clock.sleepUntil(clock.continuousNow() + 1s);
  log.push_back("E@" + std::to_string((clock.continuousNow() - origin) / 1ms));
}

// The activation limit (90 s), the key-challenge wait (15 s), the settle wait (30 s),
// the 100 ms passes and a "1 second after now" pause, all in one advance of 90 s.
TEST(FakeClock, AdvancesThroughNinetySecondsOfSleepsInDeadlineOrder) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  const Duration origin = clock.continuousNow();
  const std::int64_t wallBefore = clock.unixSeconds();
  Log log;
  std::vector<TaskHandle> tasks;
  tasks.push_back(spawn(main.get(), sleeper(clock, origin, "A", 90s, 1, log)));
  tasks.push_back(spawn(main.get(), sleeper(clock, origin, "B", 15s, 6, log)));
  tasks.push_back(spawn(main.get(), sleeper(clock, origin, "C", 30s, 1, log)));
  tasks.push_back(spawn(main.get(), sleeper(clock, origin, "D", 100ms, 3, log)));
  tasks.push_back(spawn(main.get(), untilOneSecondLater(clock, origin, log)));

  // Real time is recorded as a test property and not asserted, so a slow machine cannot fail the
  // test here.
  const auto realBegin = std::chrono::steady_clock::now();
  clock.advance(90s);
  RecordProperty("realMilliseconds",
                 std::to_string((std::chrono::steady_clock::now() - realBegin) / 1ms));

  // On a tie the timer started first fires first: C (started at 0) before B's second
  // sleep (started at 15 s); A before B's last.
  EXPECT_EQ(log, (Log{"D@100", "D@200", "D@300", "E@1000", "B@15000", "C@30000", "B@30000", "B@45000", "B@60000",
                      "B@75000", "A@90000", "B@90000"}));
  for (const TaskHandle& task : tasks) EXPECT_TRUE(task.isFinished());
  // A fired timer leaves the clock's map, so nothing remains once the sleeps have ended.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(clock.unixSeconds() - wallBefore, 90);
  EXPECT_EQ(clock.continuousNow() - origin, 90s);
}

TEST(FakeClock, StopsShortOfADeadlineItHasNotReached) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  Log log;
  TaskHandle task = spawn(main.get(), sleeper(clock, clock.continuousNow(), "A", 500ms, 1, log));
  // The timer is 500 ms away and only 499 ms are left to pass, so the clock moves without firing
  // it. The next 1 ms reaches the deadline exactly, which counts as due.
  clock.advance(499ms);
  EXPECT_TRUE(log.empty());
  clock.advance(1ms);
  EXPECT_EQ(log, Log{"A@500"});
  EXPECT_TRUE(task.isFinished());
}

// A suspend of the computer moves the continuous and wall clocks but not the monotonic one.
TEST(FakeClock, SuspendMovesTheContinuousClockOnly) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  const Duration continuousOrigin = clock.continuousNow();
  const Duration monotonicOrigin = clock.monotonicNow();
  Log log;
  TaskHandle continuous = spawn(main.get(), sleeper(clock, continuousOrigin, "continuous", 30s, 1, log));
  TaskHandle monotonic =
      spawn(main.get(), sleeper(clock, monotonicOrigin, "monotonic", 30s, 1, log, ClockKind::monotonic));
  // The continuous timer is reached 30 s into the 60 s jump, so its task stamps 30000 and not
  // 60000. The monotonic timer is skipped until advance() moves its clock.
  clock.suspend(60s);
  EXPECT_EQ(log, Log{"continuous@30000"});
  EXPECT_EQ(clock.monotonicNow(), monotonicOrigin);
  clock.advance(30s);
  EXPECT_EQ(log, (Log{"continuous@30000", "monotonic@30000"}));
  EXPECT_TRUE(monotonic.isFinished());
}

TEST(FakeClock, WallJumpsLeaveDeadlinesAlone) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  Log log;
  TaskHandle task = spawn(main.get(), sleeper(clock, clock.continuousNow(), "A", 30s, 1, log));
  // Lets the task begin its sleep first, so that the wall jump meets a deadline already set.
  drain(main.get());
  clock.setWall(clock.wallNow() - std::chrono::hours(5));
  clock.advance(29s);
  EXPECT_TRUE(log.empty());
  clock.setWall(clock.wallNow() + std::chrono::hours(50));
  clock.advance(1s);
  EXPECT_EQ(log, Log{"A@30000"});
}

TEST(FakeClock, TimersFireInTheirContextOrOnTheAdvancingThreadAndNotOnceDestroyed) {
  PrivateMainContext main;
  FakeClock clock(main.get());
  Log log;
  auto mainTimer = clock.startTimer(main.get(), ClockKind::continuous, clock.continuousNow() + 5s,
                                    [&] { log.push_back("main"); });
  auto background = clock.startBackgroundTimer(ClockKind::monotonic, clock.monotonicNow() + 2s,
                                               [&] { log.push_back("background"); });
  auto dropped = clock.startTimer(main.get(), ClockKind::continuous, clock.continuousNow() + 1s,
                                  [&] { log.push_back("dropped"); });
  dropped.reset();
  clock.advance(10s);
  // `dropped` had the earliest deadline, at 1 s, and would head the log if destroying its handle
  // had not removed it.
  EXPECT_EQ(log, (Log{"background", "main"}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClock, SleepsOnTheRequestedClockAndReadsUnixSeconds) {
  PrivateMainContext main;
  Clock& clock = Clock::system();
  for (ClockKind kind : {ClockKind::continuous, ClockKind::monotonic}) {
    const Duration begin = clock.now(kind);
    // The clock is a parameter because parameters are kept in the coroutine frame, while captures
    // would stay in the closure object.
    runToCompletion(main.get(), [](Clock& time, ClockKind which) -> Task<void> {
      co_await time.sleepFor(30ms, which);
    }(clock, kind));
    EXPECT_GE(clock.now(kind) - begin, 30ms);
  }
  // A deadline already past fires at once.
  runToCompletion(main.get(), [](Clock& time) -> Task<void> { co_await time.sleepUntil(Duration::zero()); }(clock));
  const std::int64_t seconds = clock.unixSeconds();
  // A second may tick over between the two reads, hence the tolerance of one.
  EXPECT_LE(std::abs(seconds - static_cast<std::int64_t>(std::time(nullptr))), 1);
}

TEST(SystemClock, TimersFireInTheirContextAndInTheBackground) {
  PrivateMainContext main;
  Clock& clock = Clock::system();
  std::atomic<bool> mainFired{false};
  std::atomic<bool> backgroundFired{false};
  // Not atomic itself: it is written before `backgroundFired` is set and read only after that flag
  // is seen true, which orders the two accesses.
  std::thread::id backgroundThread;
  auto onMain = clock.startTimer(main.get(), ClockKind::continuous, clock.continuousNow() + 10ms,
                                 [&] { mainFired = true; });
  auto offMain = clock.startBackgroundTimer(ClockKind::continuous, clock.continuousNow() + 10ms, [&] {
    backgroundThread = std::this_thread::get_id();
    backgroundFired = true;
  });
  iterateUntil(main.get(), [&] { return mainFired.load(); });
  while (!backgroundFired) std::this_thread::sleep_for(1ms);
  EXPECT_NE(backgroundThread, std::this_thread::get_id());
}

TEST(Durations, FromPlatformSecondsClampAndAddWithoutOverflow) {
  struct Case {
    double seconds;
    Duration expected;
  };
  // 1e300 seconds becomes infinity when multiplied by 1e9, so it ends in the same clamp as the
  // infinite case; casting either to an integer without it would be undefined.
  for (const Case& c : {Case{std::nan(""), Duration::zero()}, Case{-1, Duration::zero()}, Case{0, Duration::zero()},
                        Case{0.2, 200ms}, Case{15, 15s}, Case{1e300, Duration::max()},
                        Case{std::numeric_limits<double>::infinity(), Duration::max()}}) {
    EXPECT_EQ(durationFromSeconds(c.seconds), c.expected) << c.seconds;
  }
  EXPECT_EQ(saturatingAdd(Duration::max() - 1s, 2s), Duration::max());
  EXPECT_EQ(saturatingAdd(Duration::min() + 1s, -2s), Duration::min());
  EXPECT_EQ(saturatingAdd(1s, 2s), 3s);
}

}  // namespace
}  // namespace tovel::co
