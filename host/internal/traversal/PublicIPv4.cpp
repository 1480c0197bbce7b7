/*
 * Decides whether an IPv4 address is publicly routable by comparing it with a table of reserved
 * prefixes; an address matching none of them counts as public. The text form parses first and then
 * uses the same check.
 */
#include "host/internal/traversal/PublicIPv4.h"

#include "host/internal/traversal/IceEndpoint.h"

namespace engine::traversal {
namespace {

struct Prefix {
  std::uint32_t network;
  int length;
};

// Widens before shifting, since a byte of 128 or more shifted by 24 as an int would reach the sign
// bit.
constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Unspecified, private, shared, loopback, link-local, protocol-assignment,
// documentation, benchmarking, multicast and future-use space (broadcast included).
constexpr std::array<Prefix, 14> reservedPrefixes{{
    {ipv4(0, 0, 0, 0), 8},
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(100, 64, 0, 0), 10},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(169, 254, 0, 0), 16},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 0, 0, 0), 24},
    {ipv4(192, 0, 2, 0), 24},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(198, 18, 0, 0), 15},
    {ipv4(198, 51, 100, 0), 24},
    {ipv4(203, 0, 113, 0), 24},
    {ipv4(224, 0, 0, 0), 4},
    {ipv4(240, 0, 0, 0), 4},
}};

}  // namespace

bool isPublicIPv4(const std::array<std::uint8_t, 4>& address) {
  const IceEndpoint endpoint{address, 0};
  const std::uint32_t value = endpoint.addressValue();
  for (const auto& prefix : reservedPrefixes) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix.length);
    if ((value & mask) == prefix.network) return false;
  }
  return true;
}

bool PublicIPv4(std::string_view text) {
  const auto address = parseIpv4Address(text);
  // Text that does not parse counts as not public.
  return address && isPublicIPv4(*address);
}

}  // namespace engine::traversal
