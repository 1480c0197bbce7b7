/*
 * Turns an envelope into its canonical JSON and back. Decoding asks only for presence and form;
 * TunnelKeyHandoff::open() then checks version, challenge and sizes before it uses the sealed
 * bytes.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoffEnvelope.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "common/Base64.h"

namespace tovel {

halcyra::Bytes TunnelKeyHandoffEnvelope::canonicalEncoding() const {
  // The order of this list does not show in the result, which runs challenge, publicKey, sealed,
  // version.
  return encodeJsonBytes({{"version", version},
                          {"challenge", challenge.upperText()},
                          {"publicKey", halcyra::base64Encode(publicKey)},
                          {"sealed", halcyra::base64Encode(sealed)}});
}

TunnelKeyHandoffEnvelope TunnelKeyHandoffEnvelope::decode(halcyra::ByteSpan bytes) {
  const auto value = parseJson(bytes);
  const JsonObjectReader reader(value);
  TunnelKeyHandoffEnvelope envelope;
  envelope.version = reader.requiredInt64("version");
  envelope.challenge = reader.requiredUuid("challenge");
  envelope.publicKey = reader.requiredData("publicKey");
  envelope.sealed = reader.requiredData("sealed");
  return envelope;
}

}  // namespace tovel
