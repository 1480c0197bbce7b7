#include "TovelCore/Setup/ShopDeviceRequest.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TextRules.h"

namespace tovel {

ShopDeviceRequest ShopDeviceRequest::make(const ShopRegistration& registration, std::string name) {
  validateDisplayName(name);
  return ShopDeviceRequest{currentVersion, registration.trust.siteID, registration.deviceID,
                           registration.devicePublicKey, std::move(name)};
}

nlohmann::json ShopDeviceRequest::toJson() const {
  return {{"version", version},
          {"siteID", siteID.upperText()},
          {"deviceID", deviceID.upperText()},
          {"devicePublicKey", devicePublicKey.toJson()},
          {"name", name}};
}

ShopDeviceRequest ShopDeviceRequest::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto siteID = reader.requiredUuid("siteID");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto devicePublicKey = reader.requiredKey("devicePublicKey");
  return ShopDeviceRequest{version, siteID, deviceID, std::move(devicePublicKey), reader.requiredString("name")};
}

std::ostream& operator<<(std::ostream& out, const ShopDeviceRequest&) { return out << "ShopDeviceRequest(<redacted>)"; }

}  // namespace tovel
