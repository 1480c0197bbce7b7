#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_in;

namespace engine::traversal {

// One UDP address over IPv4, the only family the direct path uses.
struct IceEndpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;

  // Dotted-quad text without leading zeros, as inet_ntop writes it.
  std::string addressText() const;
  // "a.b.c.d:port".
  std::string text() const;
  std::uint32_t addressValue() const;

  static IceEndpoint fromSockaddr(const sockaddr_in& address);
  sockaddr_in toSockaddr() const;

  friend auto operator<=>(const IceEndpoint&, const IceEndpoint&) = default;
};

// Only the strict dotted-quad form: four decimal parts 0-255, no leading zeros, nothing else.
std::optional<std::array<std::uint8_t, 4>> parseIpv4Address(std::string_view text);
// "a.b.c.d:port" with a port from 1 to 65535.
std::optional<IceEndpoint> parseIceEndpoint(std::string_view text);

}  // namespace engine::traversal
