#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace engine::wireguard {

// An IPv4 or IPv6 network: the address with every bit past the prefix cleared.
struct IpPrefix {
  int family = AF_INET;
  std::array<std::uint8_t, 16> address{};
  std::uint8_t bits = 0;

  // "10.0.0.0/24", "fd00::/64"; the prefix length is required and host bits are
  // cleared, as the configuration text is read.
  static std::optional<IpPrefix> parse(std::string_view text);
  static IpPrefix of(int family, std::span<const std::uint8_t> address, std::uint8_t bits);
  std::size_t addressSize() const { return family == AF_INET ? 4 : 16; }
  std::string toString() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace engine::wireguard
