#pragma once

#include <time.h>

#include <chrono>

namespace engine::wireguard {

using Nanos = std::chrono::nanoseconds;

// The time the protocol core is told: a monotonic reading for timers and a wall
// reading for handshake timestamps and the last-handshake statistic. The boot clock
// (zero: not read) also counts a suspend, which the monotonic one leaves out.
struct Instant {
  Nanos monotonic{0};
  Nanos wall{0};
  Nanos boot{0};
};

inline Instant clockNow() {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return {std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch()),
          std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch()),
          std::chrono::seconds(boot.tv_sec) + Nanos(boot.tv_nsec)};
}

// The protocol's timing constants.
namespace timing {
using namespace std::chrono_literals;
constexpr Nanos rekeyAfterTime = 120s;
constexpr Nanos rejectAfterTime = 180s;
constexpr Nanos rekeyAttemptTime = 90s;
constexpr Nanos rekeyTimeout = 5s;
constexpr Nanos keepaliveTimeout = 10s;
constexpr Nanos cookieRefreshTime = 120s;
constexpr Nanos handshakeInitiationRate = 50ms;
constexpr Nanos rekeyTimeoutJitterMax = 334ms;
constexpr int maxTimerHandshakes = static_cast<int>(rekeyAttemptTime / rekeyTimeout);  // 18
constexpr std::uint64_t rekeyAfterMessages = 1ULL << 60;
constexpr std::uint64_t rejectAfterMessages = ~0ULL - (1ULL << 13);
constexpr std::size_t maxStagedPackets = 128;
constexpr std::size_t paddingMultiple = 16;
// The boot clock ahead of the monotonic one by more than this since the last tick: the
// machine was asleep.
constexpr Nanos suspendDrift = 1s;
}  // namespace timing

}  // namespace engine::wireguard
