/*
 * Converts a device's id and public key to and from a two-key JSON object, with the id written in
 * upper case, and streams a fixed text that shows neither of them.
 */
#include "TovelCore/Remote/DeviceIdentityDescription.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

nlohmann::json DeviceIdentityDescription::toJson() const {
  return {{"id", id.upperText()}, {"publicKey", publicKey.toJson()}};
}

DeviceIdentityDescription DeviceIdentityDescription::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto id = reader.requiredUuid("id");
  return DeviceIdentityDescription{id, reader.requiredKey("publicKey")};
}

std::ostream& operator<<(std::ostream& out, const DeviceIdentityDescription&) {
  return out << "DeviceIdentityDescription(<redacted>)";
}

}  // namespace tovel
