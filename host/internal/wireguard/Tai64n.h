#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace engine::wireguard {

using Tai64n = std::array<std::uint8_t, 12>;

// The handshake timestamp: TAI64 seconds and nanoseconds, big-endian. The
// nanoseconds lose their low 24 bits so that the exact clock does not leak.
Tai64n tai64n(std::chrono::nanoseconds sinceUnixEpoch);

// Timestamps compare as big-endian numbers.
inline bool tai64nAfter(const Tai64n& a, const Tai64n& b) { return a > b; }

}  // namespace engine::wireguard
