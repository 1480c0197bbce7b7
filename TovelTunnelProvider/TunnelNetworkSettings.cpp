/*
 * Turns a tunnel profile into the values that the system interface and the engine need, then
 * writes those values out as the engine's settings lines. Routes and port are checked while the
 * settings are built, and the first one that does not fit throws, so a caller gets complete
 * settings or none. The text writer checks nothing again and relies on that.
 */
#include "TovelTunnelProvider/TunnelNetworkSettings.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Base64.h"

namespace tovel::provider {
namespace {

// Straight into the text, so that no temporary copy of the key's digits is left unwiped.
void appendHex(std::string& text, halcyra::ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (auto byte : bytes) {
    // High half first: 0x3a is written as "3", then "a".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
}

IpPrefix parsePrefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) throw TovelError(TovelError::invalidConfiguration);
  const auto address = IPAddress::parse(text.substr(0, slash));
  unsigned length = 0;
  const auto digits = std::string_view(text).substr(slash + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars stops at the first character that is no digit and reports no error, so without the
  // end check "24x" would pass as 24.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  // Must come before the narrowing to eight bits, where 280 would turn into 24.
  if (length > (address.isIPv4() ? 32u : 128u)) throw TovelError(TovelError::invalidConfiguration);
  return {address.text(), static_cast<std::uint8_t>(length), address.isIPv4()};
}

}  // namespace

TunnelNetworkSettings TunnelNetworkSettings::from(const TunnelProfile& profile) {
  const auto& site = profile.site();
  const auto& configuration = site.configuration;
  const auto client = IPAddress::parse(configuration.clientAddress);
  TunnelNetworkSettings settings;
  settings.interfaceAddress = {client.text(), static_cast<std::uint8_t>(client.isIPv4() ? 32 : 128), client.isIPv4()};
  for (const auto& route : configuration.allowedRoutes) {
    auto prefix = parsePrefix(route);
    // The interface gets a single address, so a route of the other family is refused.
    if (prefix.ipv4 != client.isIPv4()) throw TovelError(TovelError::invalidConfiguration);
    settings.routes.push_back(std::move(prefix));
  }
  if (settings.routes.empty()) throw TovelError(TovelError::invalidConfiguration);
  settings.hostPublicKey = configuration.hostPublicKey.rawBytes();
  // Checked before the cast to sixteen bits, which would turn 65537 into port 1.
  if (configuration.endpointPort < 1 || configuration.endpointPort > 65535) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  const auto port = static_cast<std::uint16_t>(configuration.endpointPort);

  // The LAN case returns first, so the bootstrap is not opened for it.
  if (const auto& index = profile.lanInterfaceIndex()) {
    settings.transport = LanTransport{configuration.destination, port, *index};
    return settings;
  }
  const auto setup = profile.bootstrap().openBootstrap(site.trust);
  if (setup.coordinationOrigin && !setup.coordinationOrigin->empty()) {
    // The identity below dereferences the member ID, so a profile without one cannot use this
    // transport.
    if (!site.memberID) throw TovelError(TovelError::invalidConfiguration);
    const nlohmann::json identity = {
        {"siteID", site.trust.siteID.lowerText()},
        {"deviceID", site.deviceID.lowerText()},
        {"memberID", site.memberID->lowerText()},
        {"publicKey", site.devicePublicKey.base64()},
        {"hostKey", configuration.hostPublicKey.base64()},
        {"peerAddress", configuration.clientAddress},
        {"httpsOrigin", configuration.httpsOrigin},
        {"destination", configuration.destination},
    };
    const nlohmann::json coordination = {{"origin", *setup.coordinationOrigin},
                                         {"root", site.trust.signingKey.base64()},
                                         {"identity", identity}};
    settings.transport = CoordinatedTransport{encodeJson(coordination)};
    return settings;
  }
  settings.transport = UdpTransport{configuration.endpointHost, port};
  return settings;
}

std::string wireGuardSettingsText(halcyra::ByteSpan privateKey, const TunnelNetworkSettings& settings,
                                  const std::optional<std::string>& endpoint) {
  std::string text;
  // Text up to this length is built in place; growing would move it and leave the key's digits in
  // freed memory.
  text.reserve(1024);
  text += "private_key=";
  appendHex(text, privateKey);
  // Everything after public_key applies to that peer, so the endpoint, keepalive and routes have
  // to follow it.
  text += "\nreplace_peers=true\npublic_key=";
  appendHex(text, settings.hostPublicKey);
  text += "\n";
  if (endpoint) text += "endpoint=" + *endpoint + "\n";
  text += "persistent_keepalive_interval=" + std::to_string(TunnelNetworkSettings::keepaliveSeconds) + "\n";
  text += "replace_allowed_ips=true\n";
  for (const auto& route : settings.routes) {
    text += "allowed_ip=" + route.address + "/" + std::to_string(route.length) + "\n";
  }
  return text;
}

}  // namespace tovel::provider
