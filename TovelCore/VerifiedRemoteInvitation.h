#pragma once

#include <ostream>

#include "TovelCore/RemoteInvitationMetadata.h"
#include "TovelCore/ShopBootstrap.h"
#include "TovelCore/ShopBootstrapEnvelope.h"
#include "TovelCore/SignedDocument.h"
#include "TovelCore/TrustedSite.h"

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
};

std::ostream& operator<<(std::ostream& out, const VerifiedRemoteInvitation& invitation);

}  // namespace tovel
