#pragma once

#include <cstddef>
#include <string_view>

namespace engine::httpsrelay {

// The relay origin rule: an https origin (no user information, path, query or
// fragment, in its own written form) of at most 2048 bytes whose host is not empty and
// shorter than 254 bytes.
bool validOrigin(std::string_view text);

// Lower-case hexadecimal of exactly the given number of bytes.
bool validHex(std::string_view text, std::size_t bytes);

}  // namespace engine::httpsrelay
