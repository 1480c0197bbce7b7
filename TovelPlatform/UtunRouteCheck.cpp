/*
 * Looks for leftovers of a tunnel in two steps: first the interface addresses from getifaddrs,
 * then, only if none matches, one netlink dump of the routes. The arguments are checked and parsed
 * before either step. The dump is requested over a socket of its own, and scanRouteDump reads the
 * answer through callbacks that receive datagrams and name interfaces. Both steps share the result
 * codes 1, 0 and -1, and the first result that is not 0 is final.
 */
#include "TovelPlatform/UtunRouteCheck.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/time.h>

#include "TovelPlatform/RouteDump.h"
#include "TovelPlatform/SocketAddress.h"

namespace tovel::platform {
namespace {

constexpr std::size_t longestPrefix = IFNAMSIZ - 1;

// 1 when an interface of the prefix carries the address, 0 when none does, -1 when the
// list cannot be read.
int interfaceCarries(const HostAddress& address, std::string_view prefix) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return -1;
  int found = 0;
  for (const ifaddrs* entry = interfaces; entry != nullptr && found == 0; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || !std::string_view(entry->ifa_name).starts_with(prefix)) continue;
    // An entry may have a null address, which sameSocketAddress answers with false.
    if (sameSocketAddress(entry->ifa_addr, address.ipv4, address.ipv6, address.family)) found = 1;
  }
  freeifaddrs(interfaces);
  return found;
}

struct SocketCloser {
  void operator()(mnl_socket* sock) const { mnl_socket_close(sock); }
};

std::optional<std::string> interfaceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) == nullptr) return std::nullopt;
  return std::string(name);
}

// One RTM_GETROUTE dump of every table and family.
int routeThrough(const HostAddress& destination, std::string_view prefix) {
  std::unique_ptr<mnl_socket, SocketCloser> sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!sock || mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) != 0) return -1;
  // The kernel answers a dump at once; a stalled socket must not hang the caller.
  timeval patience{5, 0};
  if (setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) return -1;

  alignas(nlmsghdr) std::uint8_t request[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg))] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = RTM_GETROUTE;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = 1;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  route->rtm_family = AF_UNSPEC;
  route->rtm_table = RT_TABLE_UNSPEC;
  if (mnl_socket_sendto(sock.get(), header, header->nlmsg_len) != static_cast<ssize_t>(header->nlmsg_len)) return -1;

  RouteQuery query;
  query.destination = destination;
  query.prefix = prefix;
  query.interfaceName = interfaceName;
  // The answers are matched against these two, so they must be the number the request was sent
  // with and the port the socket got when it was bound.
  query.sequence = header->nlmsg_seq;
  query.portID = mnl_socket_get_portid(sock.get());
  return scanRouteDump(
      [&](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        ssize_t received;
        // A signal only interrupts the wait, so the receive is repeated; other errors, the timeout
        // among them, end the scan with -1.
        do {
          received = mnl_socket_recvfrom(sock.get(), buffer.data(), buffer.size());
        } while (received < 0 && errno == EINTR);
        if (received < 0) return std::nullopt;
        return static_cast<std::size_t>(received);
      },
      query);
}

}  // namespace

int utunHasAddressOrRoute(const char* routeDestination, const char* interfaceAddress, const char* prefix) {
  if (routeDestination == nullptr || interfaceAddress == nullptr || prefix == nullptr) return -1;
  // Reads at most 16 characters: a longer prefix shows up as size 16 and is refused, instead of
  // being cut to 15 and matching something else.
  const std::string_view namePrefix(prefix, strnlen(prefix, longestPrefix + 1));
  if (namePrefix.empty() || namePrefix.size() > longestPrefix) return -1;
  const auto destination = HostAddress::parse(routeDestination);
  const auto address = HostAddress::parse(interfaceAddress);
  if (!destination || !address) return -1;

  const int carried = interfaceCarries(*address, namePrefix);
  // -1 ends the check too: with the addresses unread, a route dump that finds nothing could not
  // justify a 0.
  if (carried != 0) return carried;
  return routeThrough(*destination, namePrefix);
}

}  // namespace tovel::platform
