/*
 * Puts WireGuard messages behind the four magic bytes and takes them out again. unframe checks the
 * magic and then applies isFramableMessage to what follows, whereas frame only joins the two parts
 * and leaves that check to its caller.
 */
#include "host/internal/traversal/Frame.h"

#include <algorithm>

namespace engine::traversal {

bool isFramableMessage(halcyra::ByteSpan message) {
  // The bounds are 8 - 4 = 4 and 2052 - 4 = 2048 bytes. The lower one must hold before the four
  // type bytes are read.
  if (message.size() < shortestFrame - frameMagic.size() || message.size() > longestFrame - frameMagic.size()) {
    return false;
  }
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

std::optional<halcyra::ByteSpan> unframe(halcyra::ByteSpan data) {
  if (data.size() < frameMagic.size() || !std::equal(frameMagic.begin(), frameMagic.end(), data.begin())) {
    return std::nullopt;
  }
  // This is a view into the caller's data, not a copy, so it is valid only as long as that buffer.
  const auto message = data.subspan(frameMagic.size());
  if (!isFramableMessage(message)) return std::nullopt;
  return message;
}

halcyra::Bytes frame(halcyra::ByteSpan message) {
  halcyra::Bytes out(frameMagic.size() + message.size());
  std::copy(frameMagic.begin(), frameMagic.end(), out.begin());
  std::copy(message.begin(), message.end(), out.begin() + static_cast<long>(frameMagic.size()));
  return out;
}

wireguard::Endpoint introductionEndpoint() { return wireguard::Endpoint::ipv4({198, 18, 0, 1}, 1); }

}  // namespace engine::traversal
