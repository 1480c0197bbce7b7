/*
 * Builds the error domain from the application's identifier prefix and prints a failure by the
 * name of its case.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"

#include "TovelCore/Foundation/ApplicationIdentifier.h"

namespace tovel {

std::string TunnelHandoffFailure::errorDomain() { return std::string(applicationIdentifierPrefix) + ".handoff"; }

std::ostream& operator<<(std::ostream& out, const TunnelHandoffFailure& failure) {
  switch (failure.failure()) {
    case TunnelHandoffFailure::providerUnavailable:
      return out << "providerUnavailable";
    case TunnelHandoffFailure::invalidEnvelope:
      return out << "invalidEnvelope";
    case TunnelHandoffFailure::appStartRequired:
      return out << "appStartRequired";
  }
  // Reached for a value outside the named cases: a cast 7 prints TunnelHandoffFailure(7).
  return out << "TunnelHandoffFailure(" << failure.code() << ')';
}

}  // namespace tovel
