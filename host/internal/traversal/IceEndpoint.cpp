/*
 * Converts IPv4 UDP endpoints between dotted text, the kernel's sockaddr_in and the IceEndpoint
 * value. The address bytes stay in network order in both binary forms and are copied as they are,
 * while the port is held in host order and swapped at the sockaddr boundary. Parsing is strict, so
 * a text that parses is exactly the text that text() writes back.
 */
#include "host/internal/traversal/IceEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace engine::traversal {
namespace {

// Five characters are enough for 65535 and keep the value far from overflow. For an unsigned,
// from_chars takes no sign or space, and the end check refuses leftovers: "80x" stops at the x and
// fails.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned limit) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

}  // namespace

std::string IceEndpoint::addressText() const {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

std::string IceEndpoint::text() const { return addressText() + ":" + std::to_string(port); }

std::uint32_t IceEndpoint::addressValue() const {
  return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 | std::uint32_t{address[2]} << 8 |
         address[3];
}

IceEndpoint IceEndpoint::fromSockaddr(const sockaddr_in& in) {
  IceEndpoint endpoint;
  std::memcpy(endpoint.address.data(), &in.sin_addr.s_addr, 4);
  endpoint.port = ntohs(in.sin_port);
  return endpoint;
}

sockaddr_in IceEndpoint::toSockaddr() const {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  std::memcpy(&out.sin_addr.s_addr, address.data(), 4);
  return out;
}

std::optional<std::array<std::uint8_t, 4>> parseIpv4Address(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    const bool last = part == 3;
    // Parts 0 to 2 need a dot after them and part 3 must have none, so "1.2.3" and "1.2.3.4.5"
    // both fail here.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = parseDecimal(text.substr(0, last ? text.size() : dot), 255);
    if (!value) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(*value);
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

std::optional<IceEndpoint> parseIceEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parseIpv4Address(text.substr(0, colon));
  const auto port = parseDecimal(text.substr(colon + 1), 65535);
  if (!address || !port || *port == 0) return std::nullopt;
  return IceEndpoint{*address, static_cast<std::uint16_t>(*port)};
}

}  // namespace engine::traversal
