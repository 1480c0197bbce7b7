/*
 * Forwards the clock interface to the steady clock, the Unix time helper and the shared timer
 * queue.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelClock.h"

#include "common/UnixTime.h"
#include "host/internal/common/TimerQueue.h"

namespace tovel {
namespace {

class SystemTunnelClock final : public TunnelClock {
 public:
  Instant monotonicNow() const override { return std::chrono::steady_clock::now(); }

  std::int64_t unixNow() const override { return halcyra::unixNow(); }

  void callAt(Instant deadline, std::function<void()> callback) override {
    engine::common::TimerQueue::shared().schedule(deadline, std::move(callback));
  }
};

}  // namespace

std::shared_ptr<TunnelClock> TunnelClock::system() {
  // Made on first use, once even if threads race; callers share this one object.
  static const auto clock = std::make_shared<SystemTunnelClock>();
  return clock;
}

}  // namespace tovel
