#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "TovelMac/SystemTunnelClient/Handoff/TunnelClock.h"

namespace tovel::testsupport {

// Virtual time: nothing moves until a test advances it. Timers run on the thread that
// advances, in deadline order (then in the order they were set), outside the clock's
// lock, each with the clock standing at its deadline.
class FakeTunnelClock final : public TunnelClock {
 public:
  // The time the test pairing's documents were issued at, so its profiles are valid.
  explicit FakeTunnelClock(std::int64_t unixNow = 1000) : unixNow_(unixNow) {}

  Instant monotonicNow() const override;
  std::int64_t unixNow() const override;
  void callAt(Instant deadline, std::function<void()> callback) override;

  // Moves the monotonic clock forward and runs every timer that comes due.
  void advance(Duration by);
  // Moves it forward without running any timer, as when the timer thread is late.
  void skipAhead(Duration by);
  void setUnixNow(std::int64_t now);
  std::size_t pendingTimers() const;

 private:
  mutable std::mutex mutex_;
  Instant now_{};
  std::int64_t unixNow_;
  std::uint64_t nextOrder_ = 0;
  std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> timers_;
};

}  // namespace tovel::testsupport
