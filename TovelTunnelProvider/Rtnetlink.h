#pragma once

#include <cstdint>

#include "TovelTunnelProvider/TunnelNetworkSettings.h"

namespace tovel::provider {

// Interface settings through rtnetlink (libmnl), one acknowledged request each. A
// refusal throws PlatformError in the POSIX domain with the kernel's error number.
void setLinkUp(std::uint32_t interfaceIndex, std::uint32_t mtu);
void addInterfaceAddress(std::uint32_t interfaceIndex, const IpPrefix& address);
void addInterfaceRoute(std::uint32_t interfaceIndex, const IpPrefix& destination);

}  // namespace tovel::provider
