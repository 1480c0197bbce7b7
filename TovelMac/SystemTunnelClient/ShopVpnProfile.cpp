/*
 * Puts a shop's tunnel profile into a VPN profile and reads it back. Writing stores two version
 * numbers and the tunnel as JSON bytes under string keys; both readers find their value through
 * configurationValue and accept it only in the type it was written with.
 */
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"

namespace tovel::ShopVpnProfile {

void write(VpnProfile& settings, const TunnelProfile& tunnel, const std::string& providerID) {
  ProviderConfiguration configuration;
  configuration["version"] = configurationVersion;
  configuration["lifecycleVersion"] = lifecycleVersion;
  // Encoding can throw, so the protocol is built in locals and settings is first touched once it
  // is complete.
  configuration["profile"] = encodeJsonBytes(tunnel.toJson());

  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = providerID;
  protocol.serverAddress = tunnel.site().configuration.endpointHost;
  protocol.providerConfiguration = std::move(configuration);

  settings.protocol = std::move(protocol);
  settings.localizedDescription = std::string(descriptionPrefix) + tunnel.site().configuration.name;
  settings.enabled = true;
}

namespace {

// The pointer leads into settings itself, so it holds only while that configuration is left
// unchanged. Null stands alike for no protocol, no configuration and no such key.
const ProviderConfigurationValue* configurationValue(const VpnProfile& settings, std::string_view key) {
  if (!settings.protocol || !settings.protocol->providerConfiguration) return nullptr;
  const auto& configuration = *settings.protocol->providerConfiguration;
  const auto found = configuration.find(std::string(key));
  return found == configuration.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<TunnelProfile> storedTunnelProfile(const VpnProfile& settings) {
  const auto* value = configurationValue(settings, "profile");
  const auto* bytes = value != nullptr ? std::get_if<halcyra::Bytes>(value) : nullptr;
  if (bytes == nullptr) return std::nullopt;
  try {
    return TunnelProfile::fromJson(parseJson(*bytes));
  } catch (const std::exception&) {
    // A profile that does not decode belongs to no shop.
    return std::nullopt;
  }
}

// No conversion is tried: asking for "profile", which is stored as bytes, gives none.
std::optional<std::int64_t> configurationInteger(const VpnProfile& settings, std::string_view key) {
  const auto* value = configurationValue(settings, key);
  const auto* number = value != nullptr ? std::get_if<std::int64_t>(value) : nullptr;
  return number != nullptr ? std::optional<std::int64_t>(*number) : std::nullopt;
}

}  // namespace tovel::ShopVpnProfile
