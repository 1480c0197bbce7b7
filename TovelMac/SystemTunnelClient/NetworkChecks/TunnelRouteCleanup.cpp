/*
 * Asks the route check about a site's two addresses and turns its number into an answer. Both are
 * parsed first, so a bad one throws before the check runs, and the check receives the parsed
 * addresses' text, not the configured strings.
 */
#include "TovelMac/SystemTunnelClient/NetworkChecks/TunnelRouteCleanup.h"

#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel::TunnelRouteCleanup {

bool routesCleared(const PairedSite& site, RouteCheck check) {
  const auto destination = IPAddress::parse(site.configuration.destination);
  const auto clientAddress = IPAddress::parse(site.configuration.clientAddress);
  switch (check(destination.text().c_str(), clientAddress.text().c_str(), "utun")) {
    case 0:
      return true;
    case 1:
      return false;
    default:
      throw TovelError(TovelError::cleanupRequired);
  }
}

}  // namespace tovel::TunnelRouteCleanup
