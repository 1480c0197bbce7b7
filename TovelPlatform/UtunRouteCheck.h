#pragma once

namespace tovel::platform {

// Whether anything of a tunnel is left in the kernel: an interface whose name begins
// with `prefix` carrying `interfaceAddress`, or a route in any routing table to exactly
// `routeDestination` through such an interface. 1 found, 0 not found, -1 the check
// failed (a null text, a prefix empty or over 15 characters, an address that is neither
// IPv4 nor IPv6, the interface list or the route dump unreadable or malformed). A route
// counts whether or not its link is up.
int utunHasAddressOrRoute(const char* routeDestination, const char* interfaceAddress, const char* prefix);

}  // namespace tovel::platform
