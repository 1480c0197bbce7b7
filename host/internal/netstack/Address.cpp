/*
 * Converts between address text and bytes with inet_pton and inet_ntop, whose rules decide which
 * spellings pass. Both families share a 16-byte array in network order; IPv4 fills the first four
 * bytes and leaves the rest zero, so comparing whole objects works.
 */
#include "host/internal/netstack/Address.h"

#include <algorithm>

#include <arpa/inet.h>

namespace engine::netstack {

std::optional<Address> Address::parse(std::string_view text) {
  // inet_pton stops at a NUL, so text behind one would go unnoticed. INET6_ADDRSTRLEN counts the
  // terminator, hence the refusal of equal length.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string copy(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    return ipv4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return ipv6(bytes);
  return std::nullopt;
}

Address Address::ipv4(const std::array<std::uint8_t, 4>& bytes) {
  Address address;
  address.family_ = AddressFamily::ipv4;
  std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
  return address;
}

Address Address::ipv6(const std::array<std::uint8_t, 16>& bytes) {
  Address address;
  address.family_ = AddressFamily::ipv6;
  address.bytes_ = bytes;
  return address;
}

std::span<const std::uint8_t> Address::bytes() const {
  return std::span<const std::uint8_t>(bytes_).first(family_ == AddressFamily::ipv4 ? 4 : 16);
}

std::string Address::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family_ == AddressFamily::ipv4 ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

}  // namespace engine::netstack
