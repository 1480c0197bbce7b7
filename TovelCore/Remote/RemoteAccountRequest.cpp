/*
 * Builds, signs and converts the account requests of a remote setup. makeSigned encodes the fields
 * with accountPayload, keeps only the SHA-256 of that payload in the request, adds a nonce and an
 * expiry, and signs the text that signedBytes forms from the request. The fields themselves are
 * therefore not part of the JSON. The byte layouts of accountPayload and signedBytes decide the
 * hash and the signature, so a change to either alters what a verifier has to rebuild.
 */
#include "TovelCore/Remote/RemoteAccountRequest.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Remote/CapabilityKey.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Remote/RemoteNonce.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/SecretBytes.h"

namespace tovel {

namespace {

void append(halcyra::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Lays out the purpose word, a zero byte and then each field as its decimal length, a colon and
// its bytes. For create with the fields "ab", "c" and "" this gives the word, the zero and
// "2:ab1:c0:", 31 bytes in all. The lengths keep field borders distinct: "a", "bc" and "" would
// give "1:a2:bc0:".
halcyra::Bytes RemoteAccountRequest::accountPayload(RemoteAccountPurpose purpose,
                                                    const std::vector<std::string>& fields) {
  // The count must match exactly, so a status request is made with an empty list.
  require(fields.size() == payloadFieldCount(purpose), TovelError::invalidConfiguration);
  // Reserved whole, so that no reallocation leaves a copy of a field (a password)
  // behind in freed memory.
  std::size_t size = rawValue(purpose).size() + 1;
  for (const auto& field : fields) {
    require(field.size() <= maximumFieldSize, TovelError::invalidConfiguration);
    // Must count just what the loop below appends: a field of 12 bytes adds 2 digits, a colon and
    // 12 bytes, so 15. Too small a sum would let the buffer reallocate.
    size += std::to_string(field.size()).size() + 1 + field.size();
  }
  halcyra::Bytes out;
  out.reserve(size);
  append(out, rawValue(purpose));
  out.push_back(0);
  for (const auto& field : fields) {
    append(out, std::to_string(field.size()));
    out.push_back(':');
    append(out, field);
  }
  return out;
}

RemoteAccountRequest RemoteAccountRequest::makeSigned(halcyra::ByteSpan capabilitySecret,
                                                      RemoteAccountPurpose purpose, const halcyra::Uuid& siteID,
                                                      const halcyra::Uuid& invitationID,
                                                      const halcyra::Uuid& setupDeviceID,
                                                      const halcyra::Uuid& deviceID,
                                                      const std::vector<std::string>& fields, std::int64_t now) {
  halcyra::Bytes payload = accountPayload(purpose, fields);
  std::string payloadSHA256 = halcyra::sha256LowerHex(payload);
  // Only the hash is needed from here on, so the plain fields are cleared before any later step
  // can fail.
  halcyra::wipe(std::span<std::uint8_t>(payload));
  std::string nonce = RemoteNonce::fresh();
  const auto expiresAt = RemoteNonce::expiry(now);
  // A time for which no expiry can be given is refused before anything is signed.
  require(expiresAt.has_value(), TovelError::invalidConfiguration);
  RemoteAccountRequest request{currentVersion,   purpose,    siteID,
                               invitationID,     setupDeviceID, deviceID,
                               std::move(nonce), *expiresAt, std::move(payloadSHA256),
                               {}};
  // Comes last because signedBytes reads the other members, which must have their final values;
  // the signature, still empty here, is not part of that text.
  request.signature = CapabilityKey::fromSecret(capabilitySecret).sign(request.signedBytes());
  return request;
}

// Joins the label and eight texts, with a zero byte before each text. The order and the lower-case
// ids are part of what is signed, so neither can change without making existing signatures fail.
halcyra::Bytes RemoteAccountRequest::signedBytes() const {
  halcyra::Bytes out;
  append(out, signedTextLabel);
  for (const std::string& text :
       {std::string(rawValue(purpose)), siteID.lowerText(), invitationID.lowerText(), setupDeviceID.lowerText(),
        deviceID.lowerText(), nonce, std::to_string(expiresAt), payloadSHA256}) {
    out.push_back(0);
    append(out, text);
  }
  return out;
}

nlohmann::json RemoteAccountRequest::toJson() const {
  return {{"version", version},
          {"purpose", tovel::toJson(purpose)},
          {"siteID", siteID.lowerText()},
          {"invitationID", invitationID.lowerText()},
          {"setupDeviceID", setupDeviceID.lowerText()},
          {"deviceID", deviceID.lowerText()},
          {"nonce", nonce},
          {"expiresAt", expiresAt},
          {"payloadSHA256", payloadSHA256},
          {"signature", halcyra::base64Encode(signature)}};
}

// Rebuilds the request with the hash and signature as received; neither is recomputed or compared
// here.
RemoteAccountRequest RemoteAccountRequest::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto purpose = remoteAccountPurposeFromJson(reader.required("purpose"));
  const auto siteID = reader.requiredUuid("siteID");
  const auto invitationID = reader.requiredUuid("invitationID");
  const auto setupDeviceID = reader.requiredUuid("setupDeviceID");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto nonce = reader.requiredString("nonce");
  const auto expiresAt = reader.requiredInt64("expiresAt");
  auto payloadSHA256 = reader.requiredString("payloadSHA256");
  auto signature = reader.requiredData("signature");
  return RemoteAccountRequest{version,  purpose,          siteID,    invitationID,           setupDeviceID,
                              deviceID, std::move(nonce), expiresAt, std::move(payloadSHA256), std::move(signature)};
}

std::ostream& operator<<(std::ostream& out, const RemoteAccountRequest&) {
  return out << "RemoteAccountRequest(<redacted>)";
}

}  // namespace tovel
