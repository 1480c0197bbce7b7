#include "TovelCore/Documents/DeviceDecision.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

nlohmann::json DeviceDecision::toJson() const {
  nlohmann::json out{{"version", version},
                     {"siteID", siteID.upperText()},
                     {"invitationID", invitationID.upperText()},
                     {"deviceID", deviceID.upperText()},
                     {"devicePublicKey", devicePublicKey.toJson()},
                     {"revision", revision},
                     {"issuedAt", issuedAt},
                     {"authorization", tovel::toJson(authorization)}};
  if (memberID) out["memberID"] = memberID->upperText();
  return out;
}

DeviceDecision DeviceDecision::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto siteID = reader.requiredUuid("siteID");
  const auto invitationID = reader.requiredUuid("invitationID");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto devicePublicKey = reader.requiredKey("devicePublicKey");
  const auto revision = reader.requiredInt64("revision");
  const auto issuedAt = reader.requiredInt64("issuedAt");
  const auto authorization = deviceAuthorizationFromJson(reader.required("authorization"));
  return DeviceDecision{version,  siteID,   invitationID,  deviceID, std::move(devicePublicKey),
                        revision, issuedAt, authorization, reader.optionalUuid("memberID")};
}

std::ostream& operator<<(std::ostream& out, const DeviceDecision&) { return out << "DeviceDecision(<redacted>)"; }

}  // namespace tovel
