/*
 * Builds repeatable Ed25519 signers and filler values for tests. A one-byte start is expanded to a
 * seed, the seed to a signing key, and that key to its base64 public key. JSON records are encoded
 * to bytes first and then signed by the same path as raw payloads.
 */
#include "TovelCore/testing/TestSigner.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "common/Base64.h"

namespace tovel::testsupport {

std::array<std::uint8_t, halcyra::ed25519::seedSize> TestSigner::seedFrom(std::uint8_t seedStart) {
  std::array<std::uint8_t, halcyra::ed25519::seedSize> seed{};
  // The cast wraps at 256: a start of 250 gives 250 to 255, then 0, 1 and so on.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(seedStart + i);
  return seed;
}

halcyra::ed25519::SigningKey TestSigner::keyFromSeed(std::uint8_t seedStart) {
  auto key = halcyra::ed25519::SigningKey::fromSeed(seedFrom(seedStart));
  if (!key) throw std::logic_error("test signer seed");
  return std::move(*key);
}

// publicKey_ is computed from key_, so key_ must stay declared before it in the class.
TestSigner::TestSigner(std::uint8_t seedStart)
    : seedStart_(seedStart), key_(keyFromSeed(seedStart)), publicKey_(halcyra::base64Encode(key_.publicKey())) {}

SignedDocument TestSigner::signPayload(std::string_view purpose, halcyra::ByteSpan payload, std::int64_t version) const {
  // Purpose and version go into the signed input but are not handed to the returned document.
  const auto signatureBytes = key_.sign(SignedDocument::signingInput(purpose, payload, version));
  return SignedDocument{halcyra::Bytes(payload.begin(), payload.end()),
                        halcyra::Bytes(signatureBytes.begin(), signatureBytes.end())};
}

SignedDocument TestSigner::sign(std::string_view purpose, const nlohmann::json& payload, std::int64_t version) const {
  return signPayload(purpose, encodeJsonBytes(payload), version);
}

PublicKey keyFilledWith(std::uint8_t fill) {
  std::array<std::uint8_t, PublicKey::rawSize> bytes{};
  bytes.fill(fill);
  return PublicKey(halcyra::base64Encode(bytes));
}

halcyra::Uuid uuidFilledWith(std::uint8_t fill) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(fill);
  return halcyra::Uuid(bytes);
}

}  // namespace tovel::testsupport
