/*
 * Builds the stored record of a remote setup and converts it to and from JSON. make copies the
 * identifiers out of an already verified invitation, toJson writes the record for storage and
 * fromJson reads it back. Restoring a session later compares the version and site, so decoding
 * alone does not make a record usable.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentRegistration.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

RemoteEnrollmentRegistration RemoteEnrollmentRegistration::make(const VerifiedRemoteInvitation& invitation,
                                                                const DeviceIdentityDescription& setup,
                                                                const DeviceIdentityDescription& employee,
                                                                std::int64_t now) {
  // Filled by position: the two UUIDs share a type, as do the two identities, so swapping a pair
  // would still compile.
  return RemoteEnrollmentRegistration{currentVersion,
                                      invitation.setup,
                                      invitation.document,
                                      invitation.trust.siteID,
                                      invitation.metadata.invitationID,
                                      setup,
                                      employee,
                                      now};
}

// UUIDs are written in upper case; the reader takes either case.
nlohmann::json RemoteEnrollmentRegistration::toJson() const {
  return {{"version", version},
          {"setup", setup.toJson()},
          {"invitation", invitation.toJson()},
          {"siteID", siteID.upperText()},
          {"invitationID", invitationID.upperText()},
          {"setupIdentity", setupIdentity.toJson()},
          {"employeeIdentity", employeeIdentity.toJson()},
          {"createdAt", createdAt}};
}

RemoteEnrollmentRegistration RemoteEnrollmentRegistration::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  // An unfamiliar version still decodes here; RemoteEnrollmentSession::restore refuses it.
  const auto version = reader.requiredInt64("version");
  auto setup = ShopBootstrapEnvelope::fromJson(reader.required("setup"));
  auto invitation = SignedDocument::fromJson(reader.required("invitation"));
  const auto siteID = reader.requiredUuid("siteID");
  const auto invitationID = reader.requiredUuid("invitationID");
  auto setupIdentity = DeviceIdentityDescription::fromJson(reader.required("setupIdentity"));
  auto employeeIdentity = DeviceIdentityDescription::fromJson(reader.required("employeeIdentity"));
  const auto createdAt = reader.requiredInt64("createdAt");
  // The order must follow the field declarations, not the order in which the keys were read.
  return RemoteEnrollmentRegistration{version,      std::move(setup),         std::move(invitation),
                                      siteID,       invitationID,             std::move(setupIdentity),
                                      std::move(employeeIdentity), createdAt};
}

// Prints a constant and leaves the parameter unnamed, so no identifier or document of the record
// reaches a log or a test message.
std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentRegistration&) {
  return out << "RemoteEnrollmentRegistration(<redacted>)";
}

}  // namespace tovel
