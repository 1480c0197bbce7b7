#pragma once

// Time for the application half, injected so that tests run on virtual time:
//
//   co::Clock& clock = co::Clock::system();           // or a co::FakeClock in tests
//   std::int64_t now = clock.unixSeconds();           // wall clock, whole seconds
//   co_await clock.sleepFor(15s);                     // continuous: counts through suspend
//   co_await clock.sleepUntil(clock.continuousNow() + 1s);
//   co_await clock.sleepFor(500ms, co::ClockKind::monotonic);
//   auto timer = clock.startTimer(context, co::ClockKind::continuous, clock.continuousNow() + 5s, fire);
//   auto late = clock.startBackgroundTimer(co::ClockKind::continuous, clock.continuousNow() + 5s, fire);
//
// A sleep ends with CancellationError at once when its task is cancelled (also when
// cancelled before it began). Deadlines belong on the continuous clock, never on the
// wall clock, which can jump.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <glib.h>

#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/Runtime/Wakeup.h"

namespace tovel::co {

using Duration = std::chrono::nanoseconds;

enum class ClockKind {
  continuous,  // CLOCK_BOOTTIME: keeps counting while the computer sleeps
  monotonic,   // CLOCK_MONOTONIC: stops while it sleeps
};

// A started timer; destroying it cancels it (a callback that already runs finishes).
class Timer {
 public:
  virtual ~Timer() = default;
};

class Sleep;

class Clock {
 public:
  virtual ~Clock() = default;

  // Since the Unix epoch.
  virtual Duration wallNow() const = 0;
  // Since the clock's own origin; only differences mean anything.
  virtual Duration now(ClockKind kind) const = 0;

  Duration continuousNow() const { return now(ClockKind::continuous); }
  Duration monotonicNow() const { return now(ClockKind::monotonic); }
  // The wall clock's Unix time in whole seconds, the fraction dropped.
  std::int64_t unixSeconds() const;

  // `fire` runs once in `context`, in an iteration at or after `deadline`.
  virtual std::unique_ptr<Timer> startTimer(GMainContext* context, ClockKind kind, Duration deadline,
                                            std::function<void()> fire) = 0;
  // `fire` runs once on a thread of the clock's own, independent of any main loop.
  virtual std::unique_ptr<Timer> startBackgroundTimer(ClockKind kind, Duration deadline,
                                                      std::function<void()> fire) = 0;

  Sleep sleepFor(Duration duration, ClockKind kind = ClockKind::continuous);
  Sleep sleepUntil(Duration deadline, ClockKind kind = ClockKind::continuous);

  static Clock& system();
};

// Seconds as the platform gives them (a double) to a duration: NaN and negative
// values are zero, values past the representable range are the largest duration.
Duration durationFromSeconds(double seconds);

// `start + duration` without overflow.
Duration saturatingAdd(Duration start, Duration duration);

class Sleep {
 public:
  Sleep(Clock& clock, ClockKind kind, Duration deadline) : clock_(clock), kind_(kind), deadline_(deadline) {}

  bool await_ready() const noexcept { return false; }
  template <TaskPromise Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    TaskEnvironment& environment = environmentOf(awaiting);
    std::stop_token token = environment.stop.get_token();
    if (token.stop_requested()) {
      cancelled_ = true;
      return false;
    }
    wakeup_ = std::make_shared<Wakeup>(environment.context.get(), awaiting);
    timer_ = clock_.startTimer(environment.context.get(), kind_, deadline_,
                               [wakeup = wakeup_] { wakeup->fire(Wakeup::Cause::event); });
    wakeOnCancel(cancel_, token, wakeup_);
    return true;
  }
  void await_resume() {
    cancel_.reset();
    timer_.reset();
    if (cancelled_ || (wakeup_ && wakeup_->cause() == Wakeup::Cause::cancellation)) throw CancellationError();
  }

 private:
  Clock& clock_;
  ClockKind kind_;
  Duration deadline_;
  bool cancelled_ = false;
  std::shared_ptr<Wakeup> wakeup_;
  std::unique_ptr<Timer> timer_;
  CancelRegistration cancel_;
  AwaiterCount count_;
};

}  // namespace tovel::co
