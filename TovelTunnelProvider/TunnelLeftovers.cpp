/*
 * Looks for what tunnels have left in the kernel, either by one profile's addresses or by the
 * interface name prefix. Neither check keeps state between calls.
 */
#include "TovelTunnelProvider/TunnelLeftovers.h"

#include <net/if.h>

#include "TovelPlatform/UtunRouteCheck.h"

namespace tovel::provider {
namespace {

constexpr const char* tunnelPrefix = "utun";

class SystemTunnelLeftovers final : public TunnelLeftovers {
 public:
  bool of(const TunnelProfile& profile) override {
    const auto& configuration = profile.site().configuration;
    return platform::utunHasAddressOrRoute(configuration.destination.c_str(), configuration.clientAddress.c_str(),
                                           tunnelPrefix) != 0;
  }

  bool otherInterfaces(const std::optional<std::string>& held) override {
    std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> list(::if_nameindex(), &::if_freenameindex);
    if (!list) return true;
    // The array has no count; an entry with index zero ends it.
    for (const struct if_nameindex* entry = list.get(); entry->if_index != 0; ++entry) {
      const std::string name = entry->if_name;
      // An empty held name differs from every string, so with nothing held even "utun0" counts as
      // another's.
      if (name.starts_with(tunnelPrefix) && name != held) return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<TunnelLeftovers> systemTunnelLeftovers() { return std::make_shared<SystemTunnelLeftovers>(); }

}  // namespace tovel::provider
