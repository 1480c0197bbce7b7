#pragma once

#include <cstdint>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Remote/DeviceIdentityDescription.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "common/Uuid.h"

namespace tovel {

// What a remote setup needs to resume without the invitation file: the shop's setup
// envelope, the signed invitation and both devices. The capability secret and the
// device keys stay in the secret store.
struct RemoteEnrollmentRegistration {
  static constexpr std::int64_t currentVersion = 1;

  std::int64_t version = currentVersion;
  ShopBootstrapEnvelope setup;
  SignedDocument invitation;
  halcyra::Uuid siteID;
  halcyra::Uuid invitationID;
  DeviceIdentityDescription setupIdentity;
  DeviceIdentityDescription employeeIdentity;
  std::int64_t createdAt = 0;

  // From a verified invitation, created at `now` (whole Unix seconds).
  static RemoteEnrollmentRegistration make(const VerifiedRemoteInvitation& invitation,
                                           const DeviceIdentityDescription& setup,
                                           const DeviceIdentityDescription& employee, std::int64_t now);

  // All eight keys; decoding needs all of them and checks nothing else (the storage
  // checks the version and the site).
  nlohmann::json toJson() const;
  static RemoteEnrollmentRegistration fromJson(const nlohmann::json& value);

  friend bool operator==(const RemoteEnrollmentRegistration&, const RemoteEnrollmentRegistration&) = default;
};

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentRegistration& registration);

}  // namespace tovel
