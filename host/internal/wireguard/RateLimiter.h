#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "host/internal/wireguard/Clock.h"

namespace engine::wireguard {

// Handshakes per source address while under load: a token bucket of 20 a second
// with a burst of 5, so one flooding source cannot starve the others.
class RateLimiter {
 public:
  static constexpr int packetsPerSecond = 20;
  static constexpr int burst = 5;

  bool allow(std::span<const std::uint8_t> address, Nanos now);

 private:
  struct Bucket {
    Nanos lastTime{0};
    std::int64_t tokens = 0;  // in nanoseconds of credit
  };
  struct KeyHash {
    std::size_t operator()(const std::array<std::uint8_t, 16>& key) const;
  };

  std::mutex mutex_;
  std::unordered_map<std::array<std::uint8_t, 16>, Bucket, KeyHash> buckets_;
  Nanos lastSweep_{0};
};

}  // namespace engine::wireguard
