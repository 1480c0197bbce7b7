#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::httpsrelay {

// How many seconds ahead of this computer's clock a grant or policy may be issued.
inline constexpr std::int64_t issuedAheadTolerance = 5;

// The relay origin rule: an https origin (no user information, path, query or
// fragment, in its own written form) of at most 2048 bytes whose host is not empty and
// shorter than 254 bytes.
bool validOrigin(std::string_view text);

// Lower-case hexadecimal of exactly the given number of bytes.
bool validHex(std::string_view text, std::size_t bytes);

}  // namespace engine::httpsrelay
