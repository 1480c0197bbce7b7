/*
 * Listens to the kernel's link, address and route messages on a thread of its own and calls back
 * once for a burst of them. The thread polls a netlink socket and an eventfd; the destructor
 * writes to the eventfd and joins. Interfaces touched during a burst are collected, and when it
 * ends they are compared with the ignored set, which other threads may extend under the mutex.
 */
#include "TovelTunnelProvider/NetworkChanges.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "TovelTunnelProvider/NetlinkSocket.h"

namespace tovel::provider {
namespace {

using namespace std::chrono_literals;

// A burst ends after this much quiet, or this long after it began.
constexpr auto burstQuiet = 100ms;
// With changes at 0, 80, 160 and 240 ms, the end moves to 100, 180 and 260 ms, then stops at 300
// rather than 340, so steady traffic cannot put off the callback forever.
constexpr auto burstLongest = 300ms;
// The kernel's IFF_LOWER_UP (a carrier), which glibc's <net/if.h> leaves out; the kernel's
// <linux/if.h>, which has it, cannot share a batch with glibc's header.
constexpr unsigned lowerUpFlag = 1u << 16;
constexpr unsigned linkStateFlags = IFF_UP | lowerUpFlag | IFF_RUNNING;

// A moment already past gives 0, since a negative timeout would make poll wait forever. Part
// milliseconds are cut off, so the loop may poll a few times without waiting just before the end.
int millisecondsUntil(std::chrono::steady_clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// The outgoing interface of a route, or 0 when the message has no RTA_OIF, as with a multipath
// route. anyNotIgnored counts 0 as an interface that is not ignored.
std::uint32_t routeInterface(nlmsghdr* message) {
  std::uint32_t index = 0;
  // mnl_attr_for_each's C casts do not compile as C++.
  auto* attribute = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(rtmsg)));
  for (; mnl_attr_ok(attribute, static_cast<int>(static_cast<char*>(mnl_nlmsg_get_payload_tail(message)) -
                                                 reinterpret_cast<char*>(attribute)));
       attribute = mnl_attr_next(attribute)) {
    if (mnl_attr_get_type(attribute) == RTA_OIF && mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
      index = mnl_attr_get_u32(attribute);
    }
  }
  return index;
}

}  // namespace

struct NetworkChanges::Socket {
  NetlinkSocket netlink;
  int stop = -1;  // an eventfd
  // The state flags of each link seen, so that a message repeating them is no change.
  std::map<std::uint32_t, unsigned> links;
  ~Socket() {
    if (stop >= 0) ::close(stop);
  }
};

std::unique_ptr<NetworkChanges> NetworkChanges::start(std::function<void()> changed) {
  auto socket = std::make_unique<Socket>();
  // Non-blocking, because run() reads until nothing is left; a blocking read there would keep the
  // thread from seeing the stop or the burst's end.
  socket->netlink.reset(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket->netlink) return nullptr;
  const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (mnl_socket_bind(socket->netlink.get(), groups, MNL_SOCKET_AUTOPID) < 0) return nullptr;
  socket->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (socket->stop < 0) return nullptr;
  return std::unique_ptr<NetworkChanges>(new NetworkChanges(std::move(socket), std::move(changed)));
}

NetworkChanges::NetworkChanges(std::unique_ptr<Socket> socket, std::function<void()> changed)
    : socket_(std::move(socket)), changed_(std::move(changed)) {
  // Started in the body, once the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

NetworkChanges::~NetworkChanges() {
  const std::uint64_t one = 1;
  // Wakes the poll in run(). The join then waits for a callback in progress, so the object must
  // not be destroyed from within its own callback.
  [[maybe_unused]] const auto written = ::write(socket_->stop, &one, sizeof one);
  thread_.join();
}

void NetworkChanges::ignore(std::uint32_t interfaceIndex) {
  std::lock_guard lock(mutex_);
  ignored_.insert(interfaceIndex);
}

// With 5 ignored, a burst of {5} gives false, while {2, 5} or {0, 5} gives true.
bool NetworkChanges::anyNotIgnored(const std::set<std::uint32_t>& interfaces) const {
  std::lock_guard lock(mutex_);
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](std::uint32_t index) { return index == 0 || !ignored_.contains(index); });
}

void NetworkChanges::run() {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  bool inBurst = false;
  std::set<std::uint32_t> burst;  // the interfaces it changed
  std::chrono::steady_clock::time_point burstBegan{};
  std::chrono::steady_clock::time_point burstEnds{};
  const int netlink = mnl_socket_get_fd(socket_->netlink.get());
  for (;;) {
    pollfd waiting[] = {{netlink, POLLIN, 0}, {socket_->stop, POLLIN, 0}};
    const int timeout = inBurst ? millisecondsUntil(burstEnds) : -1;
    const int ready = ::poll(waiting, 2, timeout);
    // After EINTR both revents are still zero from their initialisation, so the pass goes on to
    // the check of the burst's end.
    if (ready < 0 && errno != EINTR) return;
    // Looked at before the messages, so a stop drops an unfinished burst without calling back.
    if (waiting[1].revents != 0) return;
    bool change = false;
    const auto changed = [&](std::uint32_t index) {
      burst.insert(index);
      change = true;
    };
    if (ready > 0 && waiting[0].revents != 0) {
      for (;;) {
        const auto got = mnl_socket_recvfrom(socket_->netlink.get(), buffer.data(), buffer.size());
        if (got < 0) {
          // Messages were lost: something changed.
          if (errno == ENOBUFS) changed(0);
          break;
        }
        auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
        auto left = static_cast<int>(got);
        for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
          switch (message->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR: {
              const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
              changed(address->ifa_index);
              break;
            }
            case RTM_NEWROUTE:
            case RTM_DELROUTE: {
              const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
              // A destination length of 0 is a default route; more specific routes and those in
              // other tables do not count as changes.
              if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN) changed(routeInterface(message));
              break;
            }
            case RTM_NEWLINK:
            case RTM_DELLINK: {
              const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
              const auto index = static_cast<std::uint32_t>(link->ifi_index);
              // A deleted link counts as having no state flags: removing one last seen up is a
              // change, removing one last seen down is not.
              const unsigned flags = message->nlmsg_type == RTM_DELLINK ? 0 : link->ifi_flags & linkStateFlags;
              const auto [known, added] = socket_->links.try_emplace(index, flags);
              if ((added && flags != 0) || (!added && known->second != flags)) changed(index);
              known->second = flags;
              // Forgotten, so that a later link with the same index is compared afresh.
              if (message->nlmsg_type == RTM_DELLINK) socket_->links.erase(index);
              break;
            }
            default:
              break;
          }
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (change) {
      if (!inBurst) burstBegan = now;
      inBurst = true;
      burstEnds = std::min(now + burstQuiet, burstBegan + burstLongest);
    }
    // Checked after each pass, whether poll woke for messages or timed out. The callback runs on
    // this thread with the mutex released, so it may call ignore(); messages arriving meanwhile
    // wait in the socket.
    if (inBurst && now >= burstEnds) {
      inBurst = false;
      if (anyNotIgnored(burst)) changed_();
      burst.clear();
    }
  }
}

// TUNGETIFF fills in the interface's name, and SIOCGIFINDEX, which needs a socket to be asked
// through, turns that name into an index. The result is 0 on failure, a number the kernel gives no
// interface.
std::uint32_t tunInterfaceIndex(int tunDescriptor) {
  ifreq request{};
  if (::ioctl(tunDescriptor, TUNGETIFF, &request) != 0) return 0;
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  const int found = ::ioctl(probe, SIOCGIFINDEX, &request);
  ::close(probe);
  return found == 0 ? static_cast<std::uint32_t>(request.ifr_ifindex) : 0;
}

}  // namespace tovel::provider
