/*
 * Turns address text into a family and raw bytes, and compares such bytes with a socket address;
 * both go by the family, so only the matching half is filled or compared.
 */
#include "TovelPlatform/SocketAddress.h"

#include <cstring>

#include <arpa/inet.h>

namespace tovel::platform {

std::optional<HostAddress> HostAddress::parse(const char* text) {
  if (text == nullptr) return std::nullopt;
  HostAddress address;
  if (inet_pton(AF_INET, text, &address.ipv4) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &address.ipv6) == 1) {
    address.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return address;
}

bool sameSocketAddress(const sockaddr* address, const in_addr& ipv4, const in6_addr& ipv6, int family) {
  if (address == nullptr || address->sa_family != family) return false;
  if (family == AF_INET) {
    const auto* held = reinterpret_cast<const sockaddr_in*>(address);
    // Only the address is compared; the port may differ.
    return std::memcmp(&held->sin_addr, &ipv4, sizeof ipv4) == 0;
  }
  if (family == AF_INET6) {
    const auto* held = reinterpret_cast<const sockaddr_in6*>(address);
    return std::memcmp(&held->sin6_addr, &ipv6, sizeof ipv6) == 0;
  }
  // AF_UNSPEC on both sides passes the first check and ends here.
  return false;
}

}  // namespace tovel::platform
