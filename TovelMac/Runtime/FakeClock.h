#pragma once

// Virtual time for tests. Nothing moves until the test advances it:
//
//   co::FakeClock clock(context);          // drains `context` while it advances
//   auto handle = co::spawn(context, session.run());  // sleeps on `clock`
//   clock.advance(90s);                    // fires every due timer in deadline order
//
// advance() moves the three clocks together, fires each due timer in the order of its
// deadline (ties in the order they were started) and lets the context run after each
// one, so a task that sleeps again within the advanced span is woken again in turn.
// Call it from the thread that iterates the context, outside any task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "TovelMac/Runtime/Clock.h"

namespace tovel::co {

class FakeClock : public Clock {
 public:
  // Starts at a wall time of 2026-01-01T00:00:00Z and continuous and monotonic times of
  // 1000 s; `context` (may be null) is drained while time advances.
  explicit FakeClock(GMainContext* context, Duration wall = std::chrono::seconds(1767225600));

  Duration wallNow() const override;
  Duration now(ClockKind kind) const override;

  std::unique_ptr<Timer> startTimer(GMainContext* context, ClockKind kind, Duration deadline,
                                    std::function<void()> fire) override;
  std::unique_ptr<Timer> startBackgroundTimer(ClockKind kind, Duration deadline, std::function<void()> fire) override;

  void advance(Duration duration);
  // A jump of the wall clock alone (NTP, a manual change); the other clocks stay.
  void setWall(Duration wall);
  // A suspend of the computer: the continuous and wall clocks move, the monotonic clock
  // does not. Timers fire as in advance().
  void suspend(Duration duration);

  std::size_t pendingTimers() const;

 private:
  struct Entry {
    ClockKind kind;
    Duration deadline;
    GMainContext* context;  // null for a background timer
    std::function<void()> fire;
  };
  class FakeTimer;

  void run(Duration duration, bool monotonicMoves);
  std::unique_ptr<Timer> add(GMainContext* context, ClockKind kind, Duration deadline, std::function<void()> fire);
  void remove(std::uint64_t sequence);

  GMainContext* context_;
  mutable std::mutex mutex_;
  Duration wall_;
  Duration continuous_{std::chrono::seconds(1000)};
  Duration monotonic_{std::chrono::seconds(1000)};
  std::uint64_t nextSequence_ = 0;
  // By start order, which breaks ties between equal deadlines.
  std::map<std::uint64_t, Entry> timers_;
};

}  // namespace tovel::co
