/*
 * Verifies a shop's signature over raw payload bytes, peeks at the payload's version and converts
 * the document to and from base64 JSON. Decoding a record goes through verify first, while the
 * version peek and the JSON conversions check no signature.
 */
#include "TovelCore/Documents/SignedDocument.h"

#include <string>

#include "common/Base64.h"
#include "common/Ed25519.h"
#include "common/SigningInput.h"

namespace tovel {

halcyra::Bytes SignedDocument::signingInput(std::string_view purpose, halcyra::ByteSpan payload,
                                            std::int64_t version) {
  return halcyra::signingInput(purpose, payload, version);
}

void SignedDocument::verify(std::string_view purpose, std::int64_t version, const TrustedSite& trust) const {
  if (payload.size() > maximumPayloadSize || signature.size() != signatureSize) {
    throw TovelError(TovelError::invalidSignature);
  }
  const halcyra::Bytes key = trust.signingKey.rawBytes();
  // Purpose and version are not stored in the document; the caller supplies them and they become
  // part of the signed bytes, so a wrong one fails just like a changed payload.
  if (!halcyra::ed25519::verify(key, signingInput(purpose, payload, version), signature)) {
    throw TovelError(TovelError::invalidSignature);
  }
}

std::int64_t SignedDocument::protocolVersion() const {
  if (payload.size() > maximumPayloadSize) throw TovelError(TovelError::invalidSignature);
  std::int64_t version = 0;
  try {
    version = JsonObjectReader(parseJson(payload)).requiredInt64("version");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Text that is not JSON, a missing version and one of the wrong type all end here as one
    // error.
    throw TovelError(TovelError::unsupportedVersion);
  }
  if (version != 1 && version != 2) throw TovelError(TovelError::unsupportedVersion);
  return version;
}

nlohmann::json SignedDocument::toJson() const {
  return {{"payload", halcyra::base64Encode(payload)}, {"signature", halcyra::base64Encode(signature)}};
}

SignedDocument SignedDocument::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  auto payloadBytes = reader.requiredData("payload");
  return SignedDocument{std::move(payloadBytes), reader.requiredData("signature")};
}

std::ostream& operator<<(std::ostream& out, const SignedDocument&) { return out << signedDocumentDescription; }

}  // namespace tovel
