/*
 * Builds rtnetlink requests that bring a link up with its MTU, add an address or add a route, and
 * sends each over a socket of its own. A request is laid out in a local buffer as message header,
 * family header, then attributes, and transact() completes it and waits for the kernel's answer.
 * No state outlives a call, so a failure leaves what earlier calls set in place.
 */
#include "TovelTunnelProvider/Rtnetlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

// The C library's <net/if.h>, not the kernel's <linux/if.h>, for IFF_UP: the two cannot
// share a unit, and the provider's other sources use the former.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelTunnelProvider/NetlinkSocket.h"

namespace tovel::provider {
namespace {

// Sends the request and waits for its acknowledgement.
void transact(nlmsghdr* request) {
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) throwPosixError(errno);
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) throwPosixError(errno);
  const auto portID = mnl_socket_get_portid(socket.get());
  // Added with |= so that the callers' NLM_F_CREATE and NLM_F_EXCL stay. Without NLM_F_ACK a
  // successful change would bring no answer and the loop below would go on waiting.
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) throwPosixError(errno);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const auto got = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (got < 0) throwPosixError(errno);
    // Without callbacks libmnl handles the acknowledgement itself: error number 0 gives
    // MNL_CB_STOP, another is put into errno and gives MNL_CB_ERROR.
    const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), request->nlmsg_seq, portID, nullptr,
                                  nullptr);
    if (result == MNL_CB_ERROR) throwPosixError(errno);
    if (result == MNL_CB_STOP) return;
  }
}

// Appends 4 bytes for IPv4 or 16 for IPv6, in network byte order. Returns false, with nothing
// appended, when the text does not parse in the prefix's family.
bool putAddress(nlmsghdr* message, std::uint16_t type, const IpPrefix& prefix) {
  if (prefix.ipv4) {
    in_addr address{};
    if (::inet_pton(AF_INET, prefix.address.c_str(), &address) != 1) return false;
    mnl_attr_put(message, type, sizeof address, &address);
  } else {
    in6_addr address{};
    if (::inet_pton(AF_INET6, prefix.address.c_str(), &address) != 1) return false;
    mnl_attr_put(message, type, sizeof address, &address);
  }
  return true;
}

}  // namespace

void setLinkUp(std::uint32_t interfaceIndex, std::uint32_t mtu) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  auto* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_NEWLINK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(interfaceIndex);
  link->ifi_flags = IFF_UP;
  // The mask of flags to change: the link's flags other than IFF_UP stay as they are.
  link->ifi_change = IFF_UP;
  mnl_attr_put_u32(message, IFLA_MTU, mtu);
  transact(message);
}

void addInterfaceAddress(std::uint32_t interfaceIndex, const IpPrefix& address) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  auto* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_NEWADDR;
  // NLM_F_EXCL has an address that is already there refused with EEXIST.
  message->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
  header->ifa_family = address.ipv4 ? AF_INET : AF_INET6;
  header->ifa_prefixlen = address.length;
  // Without duplicate address detection an IPv6 address is usable at once instead of staying
  // tentative first.
  header->ifa_flags = address.ipv4 ? 0 : IFA_F_NODAD;
  header->ifa_scope = RT_SCOPE_UNIVERSE;
  header->ifa_index = interfaceIndex;
  if (!putAddress(message, IFA_LOCAL, address) || !putAddress(message, IFA_ADDRESS, address)) throwPosixError(EINVAL);
  transact(message);
}

void addInterfaceRoute(std::uint32_t interfaceIndex, const IpPrefix& destination) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  auto* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_NEWROUTE;
  message->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
  route->rtm_family = destination.ipv4 ? AF_INET : AF_INET6;
  route->rtm_dst_len = destination.length;
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_protocol = RTPROT_STATIC;
  // Link scope because no gateway is given: the destination is reached directly through the
  // RTA_OIF interface.
  route->rtm_scope = RT_SCOPE_LINK;
  route->rtm_type = RTN_UNICAST;
  if (!putAddress(message, RTA_DST, destination)) throwPosixError(EINVAL);
  mnl_attr_put_u32(message, RTA_OIF, interfaceIndex);
  transact(message);
}

}  // namespace tovel::provider
