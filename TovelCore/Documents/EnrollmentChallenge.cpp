/*
 * Checks a shop's challenge against what this device expects, and turns it into the bytes of the
 * key proof and into JSON. Neither decoding nor building the proof calls verify, so a caller that
 * needs a checked challenge must call it first. JSON output writes UUIDs in upper case while the
 * proof uses lower case, so text from one form cannot stand in for the other.
 */
#include "TovelCore/Documents/EnrollmentChallenge.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/HexText.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Documents/PairingClock.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

void EnrollmentChallenge::verify(const halcyra::Uuid& expectedSiteID, const halcyra::Uuid& expectedDeviceID,
                                 const PublicKey& expectedPublicKey, std::int64_t now) const {
  if (siteID != expectedSiteID) throw TovelError(TovelError::wrongShop);
  if (deviceID != expectedDeviceID || publicKey != expectedPublicKey) throw TovelError(TovelError::wrongDevice);
  // The length is compared first, so the digit scan only runs on text of exactly 64 characters.
  if (nonce.size() != nonceLength || containsNonLowerHex(nonce)) throw TovelError(TovelError::expiredInvitation);
  // With a lifetime of 120 and a skew of 5, a check at 1000 accepts expiresAt from 1001 to 1125.
  if (!PairingClock::isWithinLifetime(expiresAt, now, lifetime)) throw TovelError(TovelError::expiredInvitation);
}

halcyra::Bytes EnrollmentChallenge::proofMessage() const {
  const std::string fields[] = {std::string(proofPurpose), siteID.lowerText(),  memberID.lowerText(),
                                invitationID.lowerText(),  deviceID.lowerText(), publicKey.base64(),
                                nonce,                     std::to_string(expiresAt)};
  halcyra::Bytes message;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // The separator goes between fields and not after the last, so eight fields give seven NULs.
    // UUID, base64 and decimal text hold no NUL; a nonce is known to hold none only once verify
    // has accepted it.
    if (i > 0) message.push_back(0);
    message.insert(message.end(), fields[i].begin(), fields[i].end());
  }
  return message;
}

nlohmann::json EnrollmentChallenge::toJson() const {
  return {{"siteID", siteID.upperText()},   {"memberID", memberID.upperText()},
          {"invitationID", invitationID.upperText()}, {"deviceID", deviceID.upperText()},
          {"publicKey", publicKey.toJson()}, {"nonce", nonce},
          {"expiresAt", expiresAt}};
}

EnrollmentChallenge EnrollmentChallenge::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto siteID = reader.requiredUuid("siteID");
  const auto memberID = reader.requiredUuid("memberID");
  const auto invitationID = reader.requiredUuid("invitationID");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto publicKey = reader.requiredKey("publicKey");
  auto nonce = reader.requiredString("nonce");
  return EnrollmentChallenge{siteID,    memberID, invitationID, deviceID, std::move(publicKey), std::move(nonce),
                             reader.requiredInt64("expiresAt")};
}

std::ostream& operator<<(std::ostream& out, const EnrollmentChallenge&) {
  return out << "EnrollmentChallenge(<redacted>)";
}

}  // namespace tovel
