#pragma once

#include <cstddef>
#include <string_view>

namespace engine::traversal {

// The lower-case UUID pattern: 8-4-4-4-12 characters of "0-9a-f" joined by hyphens,
// nothing else.
bool isLowerUUID(std::string_view text);

// Strict standard base64 (padding required, canonical) of exactly 32 bytes that are
// not all zero.
bool validKey(std::string_view text);

// Hexadecimal text, in either letter case, of exactly `count` bytes.
bool isHexOfBytes(std::string_view text, std::size_t count);

}  // namespace engine::traversal
