#pragma once

#include "TovelCore/Pairing/PairedSite.h"
#include "TovelPlatform/UtunRouteCheck.h"

namespace tovel::TunnelRouteCleanup {

// The platform check: route destination, interface address, interface-name prefix.
using RouteCheck = int (*)(const char*, const char*, const char*);

// True when no "utun" interface carries the site's client address and no route through
// one leads to its destination. A destination or client address that is no IP literal
// throws invalidConfiguration before the system is asked; a check that cannot tell
// throws cleanupRequired.
bool routesCleared(const PairedSite& site, RouteCheck check = platform::utunHasAddressOrRoute);

}  // namespace tovel::TunnelRouteCleanup
