/*
 * Prints a fixed placeholder, so no field of an invitation reaches a log.
 */
#include "TovelCore/VerifiedRemoteInvitation.h"

namespace tovel {

std::ostream& operator<<(std::ostream& out, const VerifiedRemoteInvitation&) {
  return out << "VerifiedRemoteInvitation(<redacted>)";
}

}  // namespace tovel
