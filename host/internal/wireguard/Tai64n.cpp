/*
 * Packs a Unix time into twelve bytes, seconds before nanoseconds and high bytes first, so that
 * comparing arrays compares times.
 */
#include "host/internal/wireguard/Tai64n.h"

namespace engine::wireguard {

Tai64n tai64n(std::chrono::nanoseconds sinceUnixEpoch) {
  constexpr std::uint64_t base = 0x400000000000000aULL;  // 2^62 + the 10 s TAI offset
  constexpr std::uint32_t whitenerMask = 0x1000000 - 1;
  auto count = sinceUnixEpoch.count();
  std::uint64_t seconds = base + static_cast<std::uint64_t>(count / 1'000'000'000);
  // Rounds down to steps of 16,777,216 ns: 20,000,000 becomes 16,777,216, and two calls within one
  // step of a second return equal stamps.
  auto nanos = static_cast<std::uint32_t>(count % 1'000'000'000) & ~whitenerMask;
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace engine::wireguard
