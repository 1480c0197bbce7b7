/*
 * Accepts a document only if its signature verifies under the root key for the given label,
 * refusing misshapen keys, payloads and signatures first and giving one error for every refusal.
 */
#include "host/internal/traversal/IntroductionDocument.h"

#include "common/Base64.h"
#include "common/Ed25519.h"
#include "common/SigningInput.h"

namespace engine::traversal {

common::Status verifyIntroductionSignature(const IntroductionDocument& document, std::string_view rootKey,
                                           std::string_view label) {
  constexpr auto refused = common::errors::shopIntroductionUnavailable;
  const auto key = halcyra::base64Decode(rootKey);
  if (!key || key->size() != halcyra::ed25519::publicKeySize) return refused;
  // Checked before the signing input is built from the payload; exactly 24576 bytes still passes.
  if (document.payload.size() > introductionMaximumPayload ||
      document.signature.size() != halcyra::ed25519::signatureSize) {
    return refused;
  }
  const auto signedBytes = halcyra::signingInput(label, document.payload, introductionSigningVersion);
  if (!halcyra::ed25519::verify(*key, signedBytes, document.signature)) return refused;
  return {};
}

}  // namespace engine::traversal
