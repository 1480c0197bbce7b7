/*
 * Converts one profile to and from its JSON record and hands the provider configuration on to the
 * functions that keep its value types. Optional parts are written only when present and stay empty
 * when the record lacks them, so a profile without them comes back equal to what was saved.
 */
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfile.h"

#include <string_view>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {
namespace {

constexpr std::string_view tunnelProviderType = "tunnel-provider";

nlohmann::json protocolToJson(const TunnelProviderProtocol& protocol) {
  nlohmann::json object{{"type", tunnelProviderType}, {"serverAddress", protocol.serverAddress}};
  if (protocol.providerBundleIdentifier) object["providerBundleIdentifier"] = *protocol.providerBundleIdentifier;
  // An empty configuration is still written, as {}, which keeps it distinct from an absent one.
  if (protocol.providerConfiguration) {
    object["providerConfiguration"] = providerConfigurationToJson(*protocol.providerConfiguration);
  }
  return object;
}

TunnelProviderProtocol protocolFromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  // Tested first, so a record of another protocol kind is refused for its kind and not for some
  // field it lacks.
  if (reader.requiredString("type") != tunnelProviderType) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "the protocol is not a tunnel provider protocol");
  }
  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = reader.optionalString("providerBundleIdentifier");
  protocol.serverAddress = reader.requiredString("serverAddress");
  if (const auto* configuration = reader.optional("providerConfiguration")) {
    protocol.providerConfiguration = providerConfigurationFromJson(*configuration);
  }
  return protocol;
}

}  // namespace

VpnProfile VpnProfile::make() {
  // creationOrder stays 0, which the store's save takes as not yet saved and replaces.
  VpnProfile profile;
  profile.id = halcyra::Uuid::random();
  return profile;
}

nlohmann::json VpnProfile::toJson() const {
  // The same upper-case text forms the file name, so a record and its name can be compared
  // directly.
  nlohmann::json object{{"id", id.upperText()},
                        {"localizedDescription", localizedDescription},
                        {"enabled", enabled},
                        {"creationOrder", creationOrder}};
  if (protocol) object["protocol"] = protocolToJson(*protocol);
  return object;
}

VpnProfile VpnProfile::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  VpnProfile profile;
  profile.id = reader.requiredUuid("id");
  if (const auto* protocol = reader.optional("protocol")) profile.protocol = protocolFromJson(*protocol);
  profile.localizedDescription = reader.requiredString("localizedDescription");
  profile.enabled = reader.requiredBool("enabled");
  profile.creationOrder = reader.requiredInt64("creationOrder");
  return profile;
}

}  // namespace tovel
