/*
 * Converts an invitation to and from JSON, handing the nested configuration and the keys to their
 * own converters. Reading fails on the first field that is missing or of the wrong type, but does
 * not judge versions, times or site settings.
 */
#include "TovelCore/Documents/PairingInvitation.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

nlohmann::json PairingInvitation::toJson() const {
  nlohmann::json out{{"version", version},
                     {"invitationID", invitationID.upperText()},
                     {"deviceID", deviceID.upperText()},
                     {"devicePublicKey", devicePublicKey.toJson()},
                     {"issuedAt", issuedAt},
                     {"expiresAt", expiresAt},
                     {"configuration", configuration.toJson()}};
  // Skipping the key, instead of writing null, keeps the output for an absent member to a single
  // form.
  if (memberID) out["memberID"] = memberID->upperText();
  return out;
}

PairingInvitation PairingInvitation::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto invitationID = reader.requiredUuid("invitationID");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto devicePublicKey = reader.requiredKey("devicePublicKey");
  const auto issuedAt = reader.requiredInt64("issuedAt");
  const auto expiresAt = reader.requiredInt64("expiresAt");
  // Only decodes the settings; SiteConfiguration::validate is not run here, so a decoded
  // invitation may still hold settings that it refuses.
  auto configuration = SiteConfiguration::fromJson(reader.requiredObject("configuration"));
  return PairingInvitation{version,   invitationID, deviceID, std::move(devicePublicKey), issuedAt,
                           expiresAt, std::move(configuration), reader.optionalUuid("memberID")};
}

std::ostream& operator<<(std::ostream& out, const PairingInvitation&) { return out << "PairingInvitation(<redacted>)"; }

}  // namespace tovel
