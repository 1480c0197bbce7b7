#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Bytes.h"

namespace engine::traversal::testing {

// Bytes shaped like a WireGuard message: its type little-endian in the first four bytes
// (as far as the length reaches), filler after them.
inline halcyra::Bytes wireGuardMessage(std::uint32_t type, std::size_t length) {
  halcyra::Bytes out(length, 0x5a);
  for (std::size_t i = 0; i < 4 && i < length; ++i) out[i] = static_cast<std::uint8_t>(type >> (8 * i));
  return out;
}

}  // namespace engine::traversal::testing
