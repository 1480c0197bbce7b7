#pragma once

#include <optional>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tovel::platform::testing {

// An interface-address list as getifaddrs hands it out, made of entries the system
// would never produce itself. A plain value: copies make their own list.
class InterfaceList {
 public:
  static constexpr unsigned upAndRunning = IFF_UP | IFF_RUNNING;

  // An IPv4 entry. `netmaskFamily` AF_INET or AF_UNSPEC puts `netmask` where an IPv4
  // address sits; -1 leaves the netmask out; any other family gives an empty mask of it.
  InterfaceList& ipv4(const std::string& name, const char* address, const char* netmask, unsigned flags = upAndRunning,
                      int netmaskFamily = AF_INET);
  InterfaceList& ipv6(const std::string& name, const char* address, unsigned flags = upAndRunning);

  // The first entry, or null when there is none; valid until this list changes.
  const ifaddrs* head();

 private:
  struct Entry {
    std::string name;
    unsigned flags = 0;
    sockaddr_storage address{};
    std::optional<sockaddr_storage> netmask;
  };

  std::vector<Entry> entries_;
  std::vector<ifaddrs> list_;
};

}  // namespace tovel::platform::testing
