#pragma once

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tovel::platform {

// An IPv4 or IPv6 address from its text: dotted IPv4 first, then IPv6, by the system's
// text-to-address conversion. The unused half stays zero.
struct HostAddress {
  int family = AF_UNSPEC;
  in_addr ipv4{};
  in6_addr ipv6{};

  static std::optional<HostAddress> parse(const char* text);
};

// Whether the socket address holds the given address of the given family. A null
// address or another family is false; an IPv6 address is compared without its scope.
// Linux socket addresses carry no length of their own: the family fixes their size.
bool sameSocketAddress(const sockaddr* address, const in_addr& ipv4, const in6_addr& ipv6, int family);

}  // namespace tovel::platform
