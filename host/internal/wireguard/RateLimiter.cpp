/*
 * Gives each source address a bucket of nanosecond credit that elapsed time refills and each
 * allowed packet draws down, all under one mutex.
 */
#include "host/internal/wireguard/RateLimiter.h"

#include <algorithm>
#include <cstring>

namespace engine::wireguard {
namespace {

// One packet costs 50,000,000 ns of credit, so a full bucket holds 250,000,000.
constexpr std::int64_t packetCost = 1'000'000'000 / RateLimiter::packetsPerSecond;
constexpr std::int64_t maxTokens = packetCost * RateLimiter::burst;

}  // namespace

std::size_t RateLimiter::KeyHash::operator()(const std::array<std::uint8_t, 16>& key) const {
  std::uint64_t a, b;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ULL ^ b);
}

bool RateLimiter::allow(std::span<const std::uint8_t> address, Nanos now) {
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), address.data(), std::min<std::size_t>(address.size(), 16));
  std::lock_guard lock(mutex_);
  // A bucket refills fully in 250 ms, so dropping one idle for over a second changes no answer and
  // keeps stale sources from piling up.
  if (now - lastSweep_ > std::chrono::seconds(1)) {
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.lastTime > std::chrono::seconds(1); });
    lastSweep_ = now;
  }
  auto [it, inserted] = buckets_.try_emplace(key);
  Bucket& bucket = it->second;
  if (inserted) {
    bucket.lastTime = now;
    bucket.tokens = maxTokens - packetCost;
    return true;
  }
  bucket.tokens = std::min(maxTokens, bucket.tokens + (now - bucket.lastTime).count());
  // Moves on a refusal too, since the elapsed time has already been credited.
  bucket.lastTime = now;
  if (bucket.tokens < packetCost) return false;
  bucket.tokens -= packetCost;
  return true;
}

}  // namespace engine::wireguard
