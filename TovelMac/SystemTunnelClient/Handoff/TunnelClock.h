#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tovel {

// The clocks of the tunnel start-up: a monotonic clock for the hand-over's deadlines
// and timers, and the wall clock for checking profiles. Plain threads, no main loop:
// the tunnel provider uses it as well as the application.
class TunnelClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~TunnelClock() = default;

  virtual Instant monotonicNow() const = 0;
  // Unix time in whole seconds, truncated toward zero.
  virtual std::int64_t unixNow() const = 0;
  // Runs the callback once, on a thread of the clock, when the monotonic clock has
  // reached the deadline; never inside this call. Callbacks should be short: they
  // share one thread.
  virtual void callAt(Instant deadline, std::function<void()> callback) = 0;

  // CLOCK_MONOTONIC and the system's wall clock, with one timer thread per process.
  static std::shared_ptr<TunnelClock> system();
};

}  // namespace tovel
