/*
 * Builds the provider message bodies that carry a value, and reads the verdict in a provider's
 * reply.
 */
#include "TovelMac/SystemTunnelClient/ProviderMessages.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "common/Base64.h"

namespace tovel::ProviderMessages {

halcyra::Bytes acknowledgeStop(const halcyra::Uuid& attempt) {
  return encodeJsonBytes(nlohmann::json{{"command", "acknowledge-stop"}, {"attempt", attempt.upperText()}});
}

halcyra::Bytes keyEnvelope(halcyra::ByteSpan envelope) {
  return encodeJsonBytes(nlohmann::json{{"command", "key-envelope"}, {"envelope", halcyra::base64Encode(envelope)}});
}

bool accepted(halcyra::ByteSpan reply) {
  const auto value = parseJson(reply);
  if (!value.is_object()) return false;
  const auto found = value.find("accepted");
  // The type is tested before the value, since get<bool>() throws on anything but a Boolean:
  // {"accepted":1} is a plain no.
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace tovel::ProviderMessages
