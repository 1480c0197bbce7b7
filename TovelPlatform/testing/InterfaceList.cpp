/*
 * Builds an ifaddrs chain from entries added through chainable calls; head() links nodes that
 * point into the stored entries, so the object owns all of it and freeifaddrs must not be called.
 */
#include "TovelPlatform/testing/InterfaceList.h"

#include <arpa/inet.h>

namespace tovel::platform::testing {

InterfaceList& InterfaceList::ipv4(const std::string& name, const char* address, const char* netmask, unsigned flags,
                                   int netmaskFamily) {
  Entry entry{name, flags, {}, std::nullopt};
  auto& own = reinterpret_cast<sockaddr_in&>(entry.address);
  own.sin_family = AF_INET;
  inet_pton(AF_INET, address, &own.sin_addr);
  if (netmaskFamily != -1) {
    // emplace() zeroes the storage, so a family other than the two below leaves every mask byte
    // zero.
    auto& mask = reinterpret_cast<sockaddr_in&>(entry.netmask.emplace());
    mask.sin_family = static_cast<sa_family_t>(netmaskFamily);
    if (netmaskFamily == AF_INET || netmaskFamily == AF_UNSPEC) inet_pton(AF_INET, netmask, &mask.sin_addr);
  }
  entries_.push_back(entry);
  return *this;
}

InterfaceList& InterfaceList::ipv6(const std::string& name, const char* address, unsigned flags) {
  // The netmask stays unset, so head() gives a null ifa_netmask.
  Entry entry{name, flags, {}, std::nullopt};
  auto& own = reinterpret_cast<sockaddr_in6&>(entry.address);
  own.sin6_family = AF_INET6;
  inet_pton(AF_INET6, address, &own.sin6_addr);
  entries_.push_back(entry);
  return *this;
}

const ifaddrs* InterfaceList::head() {
  // Rebuilt on each call, as adding an entry may move the others; sized in full before linking, so
  // that &list_[i + 1] stays valid.
  list_.assign(entries_.size(), ifaddrs{});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& entry = entries_[i];
    list_[i].ifa_next = i + 1 < entries_.size() ? &list_[i + 1] : nullptr;
    list_[i].ifa_name = entry.name.data();
    list_[i].ifa_flags = entry.flags;
    list_[i].ifa_addr = reinterpret_cast<sockaddr*>(&entry.address);
    list_[i].ifa_netmask = entry.netmask ? reinterpret_cast<sockaddr*>(&*entry.netmask) : nullptr;
  }
  return list_.empty() ? nullptr : list_.data();
}

}  // namespace tovel::platform::testing
