#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine::traversal {

// True for the text of a global unicast IPv4 address outside the reserved prefixes;
// every IPv6 form, the IPv4-mapped ones included, is false.
bool PublicIPv4(std::string_view text);
bool isPublicIPv4(const std::array<std::uint8_t, 4>& address);

}  // namespace engine::traversal
