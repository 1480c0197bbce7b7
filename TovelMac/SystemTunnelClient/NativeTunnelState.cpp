/*
 * Reads the tunnel provider's JSON reply into a NativeTunnelState: decode parses the bytes and
 * hands the value to fromJson, which takes each member through one JsonObjectReader. The version
 * is stored as read and not compared with currentVersion, so that comparison is left to the
 * caller.
 */
#include "TovelMac/SystemTunnelClient/NativeTunnelState.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

NativeTunnelState NativeTunnelState::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  return NativeTunnelState{
      .version = reader.requiredInt64("version"),
      .siteID = reader.requiredUuid("siteID"),
      .attempt = reader.requiredUuid("attempt"),
      .deviceID = reader.requiredUuid("deviceID"),
      .memberID = reader.requiredUuid("memberID"),
      .hostPublicKey = reader.requiredKey("hostPublicKey"),
      .handshake = reader.requiredInt64("handshake"),
      .receivedBytes = reader.requiredInt64("receivedBytes"),
      .sentBytes = reader.requiredInt64("sentBytes"),
  };
}

NativeTunnelState NativeTunnelState::decode(halcyra::ByteSpan reply) { return fromJson(parseJson(reply)); }

}  // namespace tovel
