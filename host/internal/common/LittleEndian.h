#pragma once

#include <cstdint>

namespace engine::common::littleEndian {

// Whole numbers as WireGuard and ChaCha20 lay them out: least significant byte first,
// whatever the machine's order.
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace engine::common::littleEndian
