/*
 * Turns relative sleeps into absolute deadlines, and converts or adds durations by clamping to the
 * representable range instead of overflowing.
 */
#include "TovelMac/Runtime/Clock.h"

#include <cmath>
#include <limits>

namespace tovel::co {

std::int64_t Clock::unixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wallNow()).count();
}

Sleep Clock::sleepFor(Duration duration, ClockKind kind) {
  // The deadline is fixed here, when the sleep is created, not when it is awaited.
  return Sleep(*this, kind, saturatingAdd(now(kind), duration));
}

Sleep Clock::sleepUntil(Duration deadline, ClockKind kind) { return Sleep(*this, kind, deadline); }

Duration durationFromSeconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return Duration::zero();
  const double nanoseconds = seconds * 1e9;
  // The largest int64 is not exactly representable as a double; stay strictly below it.
  if (nanoseconds >= 9.2e18) return Duration::max();
  return Duration(static_cast<Duration::rep>(nanoseconds));
}

Duration saturatingAdd(Duration start, Duration duration) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(start.count(), duration.count(), &sum)) {
    // Only operands of the same sign can overflow, so the sign of `duration` tells which end was
    // passed.
    return duration.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

}  // namespace tovel::co
