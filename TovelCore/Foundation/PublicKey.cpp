/*
 * Validates a key's base64 text once, in the constructor, and keeps just that text. Raw bytes,
 * fingerprint and JSON form are derived from it on demand.
 */
#include "TovelCore/Foundation/PublicKey.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Base64.h"
#include "common/Digest.h"

namespace tovel {

PublicKey::PublicKey(std::string_view base64) {
  // The shared decoder already refuses every text that does not encode back to
  // itself (missing padding, leftover bits, white space).
  const auto bytes = halcyra::base64Decode(base64);
  if (!bytes || bytes->size() != rawSize || halcyra::base64Encode(*bytes) != base64) {
    throw TovelError(TovelError::invalidKey);
  }
  if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) {
    throw TovelError(TovelError::invalidKey);
  }
  base64_ = std::string(base64);
}

// The unchecked dereference relies on the constructor having stored text that decodes. The bytes
// are decoded afresh on each call.
halcyra::Bytes PublicKey::rawBytes() const { return *halcyra::base64Decode(base64_); }

std::string PublicKey::fingerprint() const { return halcyra::sha256LowerHex(rawBytes()); }

nlohmann::json PublicKey::toJson() const { return base64_; }

// decodeKey checks the JSON type first, so a number gives a DecodingError, while a string that is
// no valid key gives invalidKey.
PublicKey PublicKey::fromJson(const nlohmann::json& value) { return decodeKey(value); }

std::ostream& operator<<(std::ostream& out, const PublicKey& key) { return out << key.base64(); }

}  // namespace tovel
