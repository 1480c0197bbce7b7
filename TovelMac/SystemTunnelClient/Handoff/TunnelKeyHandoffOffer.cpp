/*
 * Converts an offer to canonical JSON and back; seal() and open() each feed that text to key
 * derivation and AES-GCM. Changing a member or its spelling on one side alone makes sealed keys
 * fail to open.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoffOffer.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "common/Base64.h"

namespace tovel {

halcyra::Bytes TunnelKeyHandoffOffer::canonicalEncoding() const {
  return encodeJsonBytes({{"version", version},
                          {"challenge", challenge.upperText()},
                          {"binding", binding},
                          {"publicKey", halcyra::base64Encode(publicKey)}});
}

TunnelKeyHandoffOffer TunnelKeyHandoffOffer::decode(halcyra::ByteSpan bytes) {
  const auto value = parseJson(bytes);
  const JsonObjectReader reader(value);
  // Members not asked for are dropped here, so they never reach the canonical text.
  TunnelKeyHandoffOffer offer;
  offer.version = reader.requiredInt64("version");
  offer.challenge = reader.requiredUuid("challenge");
  offer.binding = reader.requiredString("binding");
  offer.publicKey = reader.requiredData("publicKey");
  return offer;
}

}  // namespace tovel
