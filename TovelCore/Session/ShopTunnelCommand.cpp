/*
 * Prints a tunnel command with its upper-case identifiers, adding the configuration for a start.
 */
#include "TovelCore/Session/ShopTunnelCommand.h"

namespace tovel {

std::ostream& operator<<(std::ostream& out, const ShopTunnelCommand& command) {
  if (const auto* start = command.asStart()) {
    return out << "start(site " << start->siteID.upperText() << ", attempt " << start->attempt.upperText()
               << ", " << start->configuration << ")";
  }
  // The variant has two cases, so what is not a start is a stop.
  const auto* stop = command.asStop();
  return out << "stop(site " << stop->siteID.upperText() << ", attempt " << stop->attempt.upperText() << ")";
}

}  // namespace tovel
