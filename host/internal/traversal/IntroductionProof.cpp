/*
 * Turns a private key, a peer's public key and two byte strings into a 32-byte MAC that the other
 * key holder can recompute with the roles swapped. The size limits are checked first, then the
 * X25519 secret is run through HKDF to make the MAC key. The refusals share one error, so a caller
 * learns that the input failed but not where.
 */
#include "host/internal/traversal/IntroductionProof.h"

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/X25519.h"
#include "host/internal/traversal/IntroductionDocument.h"

namespace engine::traversal {
namespace {

constexpr std::string_view proofSalt = "Dunmarrow Skyes/k5/lantern-quail-embers";
constexpr std::string_view proofInfo = "proof-key";
constexpr std::size_t maximumBound = 16384;

}  // namespace

common::Result<ConnectionProof> IntroductionProof(halcyra::ByteSpan privateKey, std::string_view peerKey,
                                                  halcyra::ByteSpan payload, halcyra::ByteSpan,
                                                  halcyra::ByteSpan bound) {
  constexpr auto refused = common::errors::shopIntroductionUnavailable;
  if (privateKey.size() != halcyra::x25519::keySize || payload.size() > introductionMaximumPayload ||
      bound.size() > maximumBound) {
    return refused;
  }
  const auto peer = halcyra::base64Decode(peerKey);
  if (!peer || peer->size() != halcyra::x25519::keySize) return refused;
  // Two keys of the right length can still give no secret, as with an all-zero peer key.
  const auto shared = halcyra::x25519::sharedSecret(privateKey, *peer);
  if (!shared) return refused;
  const auto proofKey = halcyra::hkdfSha256(shared->bytes(), halcyra::asBytes(proofSalt), halcyra::asBytes(proofInfo), 32);
  halcyra::Bytes message;
  const auto payloadDigest = halcyra::sha256(payload);
  const auto boundDigest = halcyra::sha256(bound);
  // Two 32-byte digests make a fixed 64-byte message, so bytes cannot move between payload and
  // bound unnoticed.
  message.insert(message.end(), payloadDigest.begin(), payloadDigest.end());
  message.insert(message.end(), boundDigest.begin(), boundDigest.end());
  return halcyra::hmacSha256(proofKey.bytes(), message);
}

}  // namespace engine::traversal
