#include "TovelPlatform/LanProbe.h"

#include <cstring>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/PhysicalInterface.h"

namespace tovel::platform {
namespace {

// Addresses and masks stay in network byte order: only bitwise tests are made on them.
std::uint32_t ipv4Of(const sockaddr* address) {
  return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

// The kernel's netmask of a named interface (or address label).
std::optional<std::uint32_t> queryNetmask(const char* name) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::nullopt;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  const int status = ::ioctl(sock, SIOCGIFNETMASK, &request);
  ::close(sock);
  if (status != 0) return std::nullopt;
  return ipv4Of(&request.ifr_netmask);
}

std::optional<std::uint32_t> netmaskOf(const ifaddrs& entry, LanProbeResult& result) {
  if (entry.ifa_netmask != nullptr) {
    if (entry.ifa_netmask->sa_family == AF_INET) return ipv4Of(entry.ifa_netmask);
    // Some systems hand out masks without a family; the mask bytes still sit where an
    // IPv4 address would.
    if (entry.ifa_netmask->sa_family == AF_UNSPEC) {
      ++result.unspecifiedMaskFamilies;
      return ipv4Of(entry.ifa_netmask);
    }
  }
  return queryNetmask(entry.ifa_name);
}

bool isIPv4(const ifaddrs& entry) { return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == AF_INET; }

}  // namespace

LanProbeResult probeLanInterface(const char* destination, const ifaddrs* interfaces) {
  LanProbeResult result;
  in_addr parsed{};
  if (destination == nullptr || inet_pton(AF_INET, destination, &parsed) != 1) return result;
  const std::uint32_t target = parsed.s_addr;
  result.querySucceeded = 1;

  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) && isIPv4(*entry) && ipv4Of(entry->ifa_addr) == target) {
      result.activeSelfAddress = 1;
    }
  }

  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || !halcyra::isPhysicalInterfaceName(entry->ifa_name)) continue;
    if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING) || !isIPv4(*entry)) continue;
    ++result.physicalIPv4Count;

    const auto mask = netmaskOf(*entry, result);
    if (!mask) continue;
    const std::uint32_t own = ipv4Of(entry->ifa_addr);
    if (own == target || *mask == 0 || ((own ^ target) & *mask) != 0) continue;
    ++result.onlinkMatches;
    // A name the system cannot index leaves the choice to a later match.
    if (result.selectedInterfaceIndex == 0) result.selectedInterfaceIndex = if_nametoindex(entry->ifa_name);
  }

  // When this computer holds the destination itself, there is no LAN path to take.
  if (result.activeSelfAddress) result.selectedInterfaceIndex = 0;
  return result;
}

LanProbeResult probeLanInterface(const char* destination) {
  in_addr parsed{};
  if (destination == nullptr || inet_pton(AF_INET, destination, &parsed) != 1) return {};
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return {};
  const auto result = probeLanInterface(destination, interfaces);
  freeifaddrs(interfaces);
  return result;
}

std::ostream& operator<<(std::ostream& out, const LanProbeResult& r) {
  return out << '{' << r.querySucceeded << ',' << r.physicalIPv4Count << ',' << r.onlinkMatches << ','
             << r.activeSelfAddress << ',' << r.unspecifiedMaskFamilies << ',' << r.selectedInterfaceIndex << '}';
}

std::uint32_t lanInterfaceIndexForDestination(const char* destination) {
  return probeLanInterface(destination).selectedInterfaceIndex;
}

}  // namespace tovel::platform
