/*
 * Prints an offer by handing the kind its variant holds to that kind's own operator, which writes
 * the kind's name and none of its contents.
 */
#include "TovelCore/Remote/RemoteEnrollmentOffer.h"

namespace tovel {

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentOffer& offer) {
  std::visit([&out](const auto& kind) { out << kind; }, offer.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentOffer::Setup&) {
  return out << "RemoteEnrollmentOffer.setup(<redacted>)";
}

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentOffer::Approved&) {
  return out << "RemoteEnrollmentOffer.approved(<redacted>)";
}

}  // namespace tovel
