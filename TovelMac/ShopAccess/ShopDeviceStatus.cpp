/*
 * Reads the shop's JSON for one device into a ShopDeviceStatus and prints such a value as short
 * text. The state word is kept as it came, so a word this code does not know is not refused here.
 * What fails to read is thrown on to the caller.
 */
#include "TovelMac/ShopAccess/ShopDeviceStatus.h"

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

ShopDeviceStatus ShopDeviceStatus::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  ShopDeviceStatus device{reader.requiredUuid("id"),
                          reader.requiredUuid("memberID"),
                          reader.requiredString("publicKey"),
                          reader.requiredString("status"),
                          reader.requiredInt64("revision"),
                          SignedDocument::fromJson(reader.required("invitation")),
                          std::nullopt};
  // The value starts out with no decision, and an absent key leaves it that way.
  if (const auto* decision = reader.optional("decision")) device.decision = SignedDocument::fromJson(*decision);
  return device;
}

std::ostream& operator<<(std::ostream& out, const ShopDeviceStatus& device) {
  return out << "ShopDeviceStatus(" << device.id.upperText() << ", " << device.status << ", revision "
             << device.revision << (device.decision ? ", decided" : "") << ")";
}

}  // namespace tovel
