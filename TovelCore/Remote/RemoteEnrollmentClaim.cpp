/*
 * Builds, signs, digests and converts the claim with which a remote setup asks for an offer.
 * makeSigned() fills every field but the signature, then signs the text that signedBytes()
 * returns. The claim's rules are tested in signedBytes() alone, so signing and claimDigest() both
 * refuse a broken claim, while toJson() and fromJson() let one through. A reader that needs a
 * valid claim therefore has to call signedBytes() or claimDigest() after fromJson().
 */
#include "TovelCore/Remote/RemoteEnrollmentClaim.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Remote/CapabilityKey.h"
#include "TovelCore/Foundation/HexText.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Remote/RemoteNonce.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Base64.h"
#include "common/Digest.h"

namespace tovel {

namespace {

// Ends the text with a NUL, which keeps neighbouring fields apart: "ab" and "c" do not give the
// same bytes as "a" and "bc".
void appendField(halcyra::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

RemoteEnrollmentClaim RemoteEnrollmentClaim::makeSigned(halcyra::ByteSpan capabilitySecret,
                                                        const halcyra::Uuid& siteID,
                                                        const halcyra::Uuid& invitationID,
                                                        const DeviceIdentityDescription& setup,
                                                        const DeviceIdentityDescription& device, std::int64_t now) {
  std::string nonce = RemoteNonce::fresh();
  const auto expiresAt = RemoteNonce::expiry(now);
  // The expiry is empty when now + 60 does not fit; this is refused before the secret is used.
  require(expiresAt.has_value(), TovelError::invalidConfiguration);
  // The values follow the declaration order of the struct. Setup and device have the same types,
  // so swapping them would compile and sign the wrong roles.
  RemoteEnrollmentClaim claim{currentVersion, std::string(claimPurpose), siteID,   invitationID, setup.id,
                              setup.publicKey, device.id,                device.publicKey, std::move(nonce),
                              *expiresAt,      {}};
  // The key is made before the rules are tested, so a bad secret is reported ahead of two equal
  // devices.
  const auto key = CapabilityKey::fromSecret(capabilitySecret);
  // The signature is still empty here, which does not matter because signedBytes() leaves it out.
  claim.signature = key.sign(claim.signedBytes());
  return claim;
}

halcyra::Bytes RemoteEnrollmentClaim::signedBytes() const {
  // Version and purpose are not written into the text; the label stands for them. Without these
  // two tests, claims that differ only there would share one signed text.
  require(version == currentVersion, TovelError::invalidConfiguration);
  require(purpose == claimPurpose, TovelError::invalidConfiguration);
  require(setupDeviceID != deviceID, TovelError::invalidConfiguration);
  require(setupPublicKey != publicKey, TovelError::invalidConfiguration);
  // Exactly 64 lower-case digits also means that the nonce cannot contain a NUL and shift the
  // fields after it.
  require(nonce.size() == RemoteNonce::length && !containsNonLowerHex(nonce), TovelError::invalidConfiguration);
  require(expiresAt >= 1, TovelError::invalidConfiguration);

  halcyra::Bytes out;
  appendField(out, signedTextLabel);
  appendField(out, siteID.lowerText());
  appendField(out, invitationID.lowerText());
  appendField(out, setupDeviceID.lowerText());
  appendField(out, setupPublicKey.base64());
  appendField(out, deviceID.lowerText());
  appendField(out, publicKey.base64());
  appendField(out, nonce);
  // The last field gets no NUL after it, so an expiry of 1060 ends the text with the four
  // characters "1060".
  const std::string expiry = std::to_string(expiresAt);
  out.insert(out.end(), expiry.begin(), expiry.end());
  return out;
}

// Throws as signedBytes() does for a claim that breaks a rule. The signature follows the expiry
// directly, with no NUL between them.
std::string RemoteEnrollmentClaim::claimDigest() const {
  halcyra::Bytes digested = signedBytes();
  digested.insert(digested.end(), signature.begin(), signature.end());
  return halcyra::sha256LowerHex(digested);
}

nlohmann::json RemoteEnrollmentClaim::toJson() const {
  return {{"version", version},
          {"purpose", purpose},
          {"siteID", siteID.lowerText()},
          {"invitationID", invitationID.lowerText()},
          {"setupDeviceID", setupDeviceID.lowerText()},
          {"setupPublicKey", setupPublicKey.toJson()},
          {"deviceID", deviceID.lowerText()},
          {"publicKey", publicKey.toJson()},
          {"nonce", nonce},
          {"expiresAt", expiresAt},
          {"signature", halcyra::base64Encode(signature)}};
}

// Members are read one by one in a fixed order, so the first faulty one decides the error.
RemoteEnrollmentClaim RemoteEnrollmentClaim::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  auto purpose = reader.requiredString("purpose");
  const auto siteID = reader.requiredUuid("siteID");
  const auto invitationID = reader.requiredUuid("invitationID");
  const auto setupDeviceID = reader.requiredUuid("setupDeviceID");
  auto setupPublicKey = reader.requiredKey("setupPublicKey");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto publicKey = reader.requiredKey("publicKey");
  auto nonce = reader.requiredString("nonce");
  const auto expiresAt = reader.requiredInt64("expiresAt");
  auto signature = reader.requiredData("signature");
  return RemoteEnrollmentClaim{version,         std::move(purpose),   siteID,           invitationID,
                               setupDeviceID,   std::move(setupPublicKey), deviceID,   std::move(publicKey),
                               std::move(nonce), expiresAt,           std::move(signature)};
}

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentClaim&) {
  return out << "RemoteEnrollmentClaim(<redacted>)";
}

}  // namespace tovel
