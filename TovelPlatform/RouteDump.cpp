#include "TovelPlatform/RouteDump.h"

#include <cstring>
#include <vector>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

namespace tovel::platform {
namespace {

// libmnl's attribute loop macros do not compile as C++ (they convert from void*); the
// loops here use mnl_attr_ok and mnl_attr_next directly. Every walk ends at the end of
// its message, never at the aligned tail, which may lie past the datagram.

enum class Verdict { noMatch, match, malformed };

bool hasPrefix(const RouteQuery& query, std::uint32_t index) {
  if (!query.interfaceName) return false;
  const auto name = query.interfaceName(index);
  return name && std::string_view(*name).starts_with(query.prefix);
}

// The next hops of RTA_MULTIPATH: records of struct rtnexthop, each followed by its own
// attributes within rtnh_len. Their interfaces join `interfaces`.
bool readNextHops(const std::uint8_t* begin, int length, std::vector<std::uint32_t>& interfaces) {
  const std::uint8_t* at = begin;
  while (length >= static_cast<int>(sizeof(rtnexthop))) {
    rtnexthop hop;
    std::memcpy(&hop, at, sizeof hop);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > length) return false;
    if (hop.rtnh_ifindex > 0) interfaces.push_back(static_cast<std::uint32_t>(hop.rtnh_ifindex));
    const int step = static_cast<int>(RTNH_ALIGN(hop.rtnh_len));
    at += step;
    length -= step;
  }
  return length <= 0;
}

std::size_t addressLength(int family) { return family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr); }

Verdict scanRoute(const nlmsghdr* message, const RouteQuery& query) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg)) return Verdict::malformed;
  rtmsg route;
  std::memcpy(&route, mnl_nlmsg_get_payload(message), sizeof route);
  const bool addressFamily = route.rtm_family == AF_INET || route.rtm_family == AF_INET6;

  const auto* first = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(rtmsg)));
  const auto* end = reinterpret_cast<const std::uint8_t*>(message) + message->nlmsg_len;
  int remaining = static_cast<int>(end - reinterpret_cast<const std::uint8_t*>(first));

  bool destinationMatches = false;
  // Output interface and next hops; their names are looked up only for a route to the
  // destination, since a lookup is a system call and a dump may hold many routes.
  std::vector<std::uint32_t> interfaces;
  const nlattr* attribute = first;
  for (; mnl_attr_ok(attribute, remaining); attribute = mnl_attr_next(attribute)) {
    remaining -= static_cast<int>(MNL_ALIGN(attribute->nla_len));
    if (!addressFamily) continue;
    const auto* payload = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
    const auto payloadLength = mnl_attr_get_payload_len(attribute);
    switch (mnl_attr_get_type(attribute)) {
      case RTA_DST: {
        if (payloadLength != addressLength(route.rtm_family)) return Verdict::malformed;
        if (route.rtm_family != query.destination.family) break;
        const void* wanted = route.rtm_family == AF_INET ? static_cast<const void*>(&query.destination.ipv4)
                                                         : static_cast<const void*>(&query.destination.ipv6);
        destinationMatches = std::memcmp(payload, wanted, payloadLength) == 0;
        break;
      }
      case RTA_OIF: {
        if (payloadLength != sizeof(std::uint32_t)) return Verdict::malformed;
        std::uint32_t index;
        std::memcpy(&index, payload, sizeof index);
        interfaces.push_back(index);
        break;
      }
      case RTA_MULTIPATH:
        if (!readNextHops(payload, static_cast<int>(payloadLength), interfaces)) return Verdict::malformed;
        break;
      default:
        break;
    }
  }
  // Bytes that are no whole attribute: an attribute reaching past its message.
  if (remaining > 0) return Verdict::malformed;
  // A route still present counts whether or not its link is up: Linux keeps link-down
  // routes (RTNH_F_LINKDOWN), and those have not been cleaned up either.
  if (!destinationMatches) return Verdict::noMatch;
  for (const auto index : interfaces) {
    if (hasPrefix(query, index)) return Verdict::match;
  }
  return Verdict::noMatch;
}

// The end of a dump carries the dump's own status: a negative errno ends it in failure.
bool doneSucceeded(const nlmsghdr* message) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(int)) return true;
  int status;
  std::memcpy(&status, mnl_nlmsg_get_payload(message), sizeof status);
  return status >= 0;
}

}  // namespace

RouteDumpStep scanRouteDumpChunk(std::span<const std::uint8_t> chunk, const RouteQuery& query) {
  if (chunk.size() > static_cast<std::size_t>(INT32_MAX)) return RouteDumpStep::failed;
  int remaining = static_cast<int>(chunk.size());
  const auto* message = reinterpret_cast<const nlmsghdr*>(chunk.data());
  for (; mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
    if (message->nlmsg_seq != query.sequence || message->nlmsg_pid != query.portID) return RouteDumpStep::failed;
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) return RouteDumpStep::failed;
    switch (message->nlmsg_type) {
      case NLMSG_DONE:
        return doneSucceeded(message) ? RouteDumpStep::finished : RouteDumpStep::failed;
      case NLMSG_ERROR:
      case NLMSG_OVERRUN:
        return RouteDumpStep::failed;
      case RTM_NEWROUTE:
        switch (scanRoute(message, query)) {
          case Verdict::match:
            return RouteDumpStep::found;
          case Verdict::malformed:
            return RouteDumpStep::failed;
          case Verdict::noMatch:
            break;
        }
        break;
      default:
        break;
    }
  }
  // A header cut short, or a message longer than what is left of the datagram.
  return remaining > 0 ? RouteDumpStep::failed : RouteDumpStep::more;
}

int scanRouteDump(const ReceiveRouteChunk& receive, const RouteQuery& query) {
  // One datagram of a dump is at most 32 KiB.
  std::vector<std::uint8_t> buffer(32768);
  std::size_t total = 0;
  for (;;) {
    const auto received = receive(buffer);
    if (!received || *received == 0 || *received > buffer.size()) return -1;
    total += *received;
    if (total > routeDumpLimit) return -1;
    switch (scanRouteDumpChunk(std::span(buffer.data(), *received), query)) {
      case RouteDumpStep::more:
        break;
      case RouteDumpStep::found:
        return 1;
      case RouteDumpStep::finished:
        return 0;
      case RouteDumpStep::failed:
        return -1;
    }
  }
}

}  // namespace tovel::platform
