/*
 * Converts invitation metadata to JSON and back, and gives it one fixed text for streams. Both
 * conversions name the same nine keys, so a field added to one has to be added to the other.
 */
#include "TovelCore/Remote/RemoteInvitationMetadata.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

nlohmann::json RemoteInvitationMetadata::toJson() const {
  return {{"version", version},
          {"siteID", siteID.upperText()},
          {"invitationID", invitationID.upperText()},
          {"email", email},
          {"name", name},
          {"capabilityPublicKey", capabilityPublicKey.toJson()},
          {"setupSHA256", setupSHA256},
          {"expiresAt", expiresAt},
          {"issuedAt", issuedAt}};
}

RemoteInvitationMetadata RemoteInvitationMetadata::fromJson(const nlohmann::json& value) {
  // Each field goes through a required read, so the defaults in the struct, such as
  // currentVersion, do not fill in for a missing key.
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto siteID = reader.requiredUuid("siteID");
  const auto invitationID = reader.requiredUuid("invitationID");
  auto email = reader.requiredString("email");
  auto name = reader.requiredString("name");
  auto capabilityPublicKey = reader.requiredKey("capabilityPublicKey");
  auto setupSHA256 = reader.requiredString("setupSHA256");
  const auto expiresAt = reader.requiredInt64("expiresAt");
  const auto issuedAt = reader.requiredInt64("issuedAt");
  // The values follow the order in which the struct declares its members. Swapping expiresAt and
  // issuedAt, or email and name, would still compile.
  return RemoteInvitationMetadata{version,
                                  siteID,
                                  invitationID,
                                  std::move(email),
                                  std::move(name),
                                  std::move(capabilityPublicKey),
                                  std::move(setupSHA256),
                                  expiresAt,
                                  issuedAt};
}

// The parameter has no name, so no field can slip into the text.
std::ostream& operator<<(std::ostream& out, const RemoteInvitationMetadata&) {
  return out << "RemoteInvitationMetadata(<redacted>)";
}

}  // namespace tovel
