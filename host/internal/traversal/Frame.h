#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "host/internal/wireguard/Endpoint.h"

namespace engine::traversal {

// Every WireGuard message on an introduced connection travels behind these four bytes.
inline constexpr std::array<std::uint8_t, 4> frameMagic{'Z', 'Q', 'W', 0x01};
inline constexpr std::size_t shortestFrame = 8;
inline constexpr std::size_t longestFrame = 2052;

// A WireGuard message that a frame may carry: 4 to 2048 bytes whose first four bytes, read
// little-endian, give its type, with the fixed length of that type (initiation 148,
// response 92, cookie reply 64, transport data at least 32). Any other type is refused.
bool isFramableMessage(halcyra::ByteSpan message);

// The message a frame carries, or nothing when the data is no frame.
std::optional<halcyra::ByteSpan> unframe(halcyra::ByteSpan frame);

// The magic and the message; the caller has checked the message.
halcyra::Bytes frame(halcyra::ByteSpan message);

// Every peer of an introduced connection has this one endpoint, 198.18.0.1:1, whatever
// the settings name.
wireguard::Endpoint introductionEndpoint();

}  // namespace engine::traversal
