/*
 * Derives and checks the secrets by which a device and a shop host are let onto a relay.
 * AdmissionToken turns an X25519 exchange between the two into a token tied to one policy and one
 * identity, using IdentityHash for the latter. A client token is separate: it is random, and a
 * challenge names it by its TokenHash. DeviceProof answers such a challenge only after matching it
 * to the identity, origin and client token at hand. Both ends must build these byte strings
 * identically, so a changed label, order or separator breaks their agreement.
 */
#include "host/internal/httpsrelay/RelayAdmission.h"

#include <array>

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"

namespace engine::httpsrelay {
namespace {

using common::errors::httpsRelayUnavailable;
constexpr std::string_view identityLabel = "Halcyra Tovel/v4/relay-identity";
constexpr std::string_view admissionInfo = "Halcyra Tovel/v4/relay-admission";
constexpr std::string_view deviceProofBound = "Halcyra Tovel HTTPS relay/v4/device-proof";
constexpr std::size_t tokenBytes = 32;

// Encoded as base64 so that it can be compared directly with the key texts in an identity; empty
// if no public key can be derived.
std::optional<std::string> ownPublicKey(halcyra::ByteSpan privateKey) {
  const auto key = halcyra::x25519::publicKey(privateKey);
  if (!key) return std::nullopt;
  return halcyra::base64Encode(*key);
}

}  // namespace

std::string IdentityHash(const traversal::IntroductionIdentity& identity) {
  // Destination before the origin, unlike the record; empty texts keep their place.
  const std::array<std::string_view, 11> texts = {identityLabel,         identity.siteID,    identity.deviceID,
                                                  identity.memberID,     identity.publicKey, identity.hostKey,
                                                  identity.peerAddress,  identity.destination, identity.httpsOrigin,
                                                  identity.purpose,      identity.invitationID};
  halcyra::Bytes joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The zero byte between texts keeps their borders in the hash: without it, "ab" then "c" would
    // hash like "a" then "bc".
    if (i > 0) joined.push_back(0);
    joined.insert(joined.end(), texts[i].begin(), texts[i].end());
  }
  return halcyra::sha256LowerHex(joined);
}

common::Result<std::string> AdmissionToken(halcyra::ByteSpan privateKey, const traversal::IntroductionIdentity& identity,
                                           const Policy& policy, std::int64_t now) {
  // The policy must be valid now and come from the identity's own site and host key. Neither its
  // enabled flag nor its admissions list is consulted here.
  if (!policy.Validate(now) || identity.siteID != policy.siteID || identity.hostKey != policy.hostKey) {
    return httpsRelayUnavailable;
  }
  const auto own = ownPublicKey(privateKey);
  if (!own) return httpsRelayUnavailable;
  // The host computes the same token from its side of the exchange.
  std::string_view peer;
  // The private key decides which side is calling, and the other side's public key becomes the
  // peer. X25519 gives both the same secret; a key belonging to neither side is refused.
  if (*own == identity.hostKey) {
    peer = identity.publicKey;
  } else if (*own == identity.publicKey) {
    peer = identity.hostKey;
  } else {
    return httpsRelayUnavailable;
  }
  const auto peerKey = halcyra::base64Decode(peer);
  if (!peerKey) return httpsRelayUnavailable;
  const auto shared = halcyra::x25519::sharedSecret(privateKey, *peerKey);
  if (!shared) return httpsRelayUnavailable;

  // The salt ties the token to this origin, policy nonce and identity, so a policy with a new
  // nonce yields a different token from the same keys.
  const std::string saltInput = policy.origin + std::string(1, '\0') + policy.nonce + std::string(1, '\0') +
                                IdentityHash(identity);
  const auto salt = halcyra::sha256(halcyra::asBytes(saltInput));
  const auto token = halcyra::hkdfSha256(shared->bytes(), salt, halcyra::asBytes(admissionInfo), tokenBytes);
  return halcyra::base64UrlEncode(token.bytes());
}

common::Result<std::string> TokenHash(std::string_view token) {
  // base64UrlDecode takes only the canonical unpadded text, so it encodes back the same.
  const auto bytes = halcyra::base64UrlDecode(token);
  // The text must decode to exactly 32 bytes; 31 or 33 are refused.
  if (!bytes || bytes->size() != tokenBytes) return httpsRelayUnavailable;
  // The digest is over the token's text, not the decoded bytes, so whoever compares digests must
  // hash the text as well.
  return halcyra::sha256LowerHex(halcyra::asBytes(token));
}

std::string newClientToken() { return halcyra::base64UrlEncode(halcyra::secureRandomBytes(tokenBytes)); }

common::Result<traversal::ConnectionProof> DeviceProof(halcyra::ByteSpan privateKey,
                                                       const traversal::IntroductionDocument& challenge,
                                                       std::string_view rootKey, std::string_view relayOrigin,
                                                       std::string_view clientToken,
                                                       const traversal::IntroductionIdentity& identity,
                                                       std::int64_t now) {
  // A challenge has the same fields as a grant, so the grant's rules and time limits apply to it,
  // but under a label of its own.
  Grant grant;
  if (!traversal::VerifyIntroduction(challenge, rootKey, "https-relay-challenge-v4", grant) || !grant.Validate(now) ||
      grant.identity != identity || grant.origin != relayOrigin) {
    return httpsRelayUnavailable;
  }
  const auto tokenHash = TokenHash(clientToken);
  if (!tokenHash || *tokenHash != grant.clientTokenSHA256) return httpsRelayUnavailable;
  const auto own = ownPublicKey(privateKey);
  // Only the device's key will do here, whereas AdmissionToken also takes the host's.
  if (!own || *own != identity.publicKey) return httpsRelayUnavailable;
  // The proof takes the payload and signature as received, not an encoding made again from the
  // decoded grant.
  return traversal::IntroductionProof(privateKey, identity.hostKey, challenge.payload, challenge.signature,
                                      halcyra::asBytes(deviceProofBound));
}

}  // namespace engine::httpsrelay
