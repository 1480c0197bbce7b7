#pragma once

#include <ostream>
#include <variant>

#include "TovelCore/Remote/BootstrapAdmission.h"
#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Remote/RemoteEmployeeReceipt.h"
#include "TovelCore/Documents/SignedDocument.h"

namespace tovel {

// A shop's verified answer to a remote setup's claim. Held in memory only.
struct RemoteEnrollmentOffer {
  // Lets the setup device into the onboarding network: the admission document as
  // received, for the bootstrap tunnel, and its verified payload.
  struct Setup {
    SignedDocument document;
    BootstrapAdmission admission;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  // The shop approved the employee device: the receipt as received, for the ledger,
  // and the verified payloads of its two documents.
  struct Approved {
    RemoteEmployeeReceipt receipt;
    PairingInvitation invitation;
    DeviceDecision decision;
    friend bool operator==(const Approved&, const Approved&) = default;
  };

  std::variant<Setup, Approved> value;

  friend bool operator==(const RemoteEnrollmentOffer&, const RemoteEnrollmentOffer&) = default;
};

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentOffer& offer);
std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentOffer::Setup& setup);
std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentOffer::Approved& approved);

}  // namespace tovel
