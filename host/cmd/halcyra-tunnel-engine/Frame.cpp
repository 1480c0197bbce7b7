/*
 * Tells whether some bytes have the type and length of a WireGuard message.
 */
#include "host/cmd/halcyra-tunnel-engine/Frame.h"

namespace engine {

bool isFramableMessage(halcyra::ByteSpan message) {
  // This comes first because reading the type needs four bytes; it also sets the upper bound for
  // type 4.
  if (message.size() < 4 || message.size() > 2048) return false;
  // Each byte is widened before its shift, since a promoted int could overflow at 24 bits.
  const std::uint32_t type = static_cast<std::uint32_t>(message[0]) | static_cast<std::uint32_t>(message[1]) << 8 |
                             static_cast<std::uint32_t>(message[2]) << 16 |
                             static_cast<std::uint32_t>(message[3]) << 24;
  switch (type) {
    case 1: return message.size() == 148;
    case 2: return message.size() == 92;
    case 3: return message.size() == 64;
    case 4: return message.size() >= 32;
    default: return false;
  }
}

}  // namespace engine
