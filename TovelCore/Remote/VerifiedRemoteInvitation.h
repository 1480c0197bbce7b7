#pragma once

#include <cstdint>
#include <ostream>

#include "TovelCore/Remote/RemoteEnrollmentClaim.h"
#include "TovelCore/Remote/RemoteEnrollmentOffer.h"
#include "TovelCore/Remote/RemoteInvitationMetadata.h"
#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Uuid.h"

namespace tovel {

// A remote invitation whose file has passed verification. Held in memory only, never
// stored, and without any part of the capability secret: a restarted remote setup
// verifies its rebuilt file again.
struct VerifiedRemoteInvitation {
  TrustedSite trust;
  ShopBootstrap bootstrap;
  ShopBootstrapEnvelope setup;
  SignedDocument document;
  RemoteInvitationMetadata metadata;

  // Opens a shop's signed offer for the claim that was posted under the coordination
  // service's request identifier. staleObservation for an offer that answers another
  // request or claim, has run out or outlives the claim; invalidConfiguration for an
  // unclear kind or an admission that does not fit the invitation, claim, setup and
  // clock; for an approval, unsupportedVersion, the ledger's own refusals (judged on
  // a scratch ledger) and wrongDevice. Signature errors pass through; nothing is kept.
  RemoteEnrollmentOffer verifyOffer(const SignedDocument& offer, const halcyra::Uuid& requestID,
                                    const RemoteEnrollmentClaim& claim, std::int64_t now) const;
};

std::ostream& operator<<(std::ostream& out, const VerifiedRemoteInvitation& invitation);

}  // namespace tovel
