#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Remote/DeviceIdentityDescription.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// A remote setup's request to the shop's coordination service for an offer, signed
// with the invitation's capability key. Every offer names the claim's digest.
struct RemoteEnrollmentClaim {
  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::string_view claimPurpose = "remote-enrollment";
  // Fixes version and purpose in what is signed.
  static constexpr std::string_view signedTextLabel = "Halcyra Tovel/v3/remote-invitation-claim";

  std::int64_t version = currentVersion;
  std::string purpose;
  halcyra::Uuid siteID;
  halcyra::Uuid invitationID;
  halcyra::Uuid setupDeviceID;
  PublicKey setupPublicKey;
  halcyra::Uuid deviceID;
  PublicKey publicKey;
  std::string nonce;
  std::int64_t expiresAt = 0;
  halcyra::Bytes signature;

  // A fresh nonce, expiry now + 60, signed with the key whose seed is the secret.
  // invalidConfiguration when the claim breaks a rule of signedBytes() or when
  // now + 60 does not fit a signed 64-bit time; a secret that is no 32-byte seed
  // fails with the platform cryptography's error.
  static RemoteEnrollmentClaim makeSigned(halcyra::ByteSpan capabilitySecret, const halcyra::Uuid& siteID,
                                          const halcyra::Uuid& invitationID, const DeviceIdentityDescription& setup,
                                          const DeviceIdentityDescription& device, std::int64_t now);

  // Tests the claim (version, purpose, two distinct devices with distinct keys, a
  // 64-digit lower-case nonce, an expiry of at least 1; invalidConfiguration) and
  // returns the text that is signed: the label and the eight fields joined by NUL
  // bytes, UUIDs in lower case.
  halcyra::Bytes signedBytes() const;
  // Lower-case hexadecimal SHA-256 of the signed text followed by the signature.
  std::string claimDigest() const;

  // UUIDs in lower case, the signature as base64. Reading checks types and keys only.
  nlohmann::json toJson() const;
  static RemoteEnrollmentClaim fromJson(const nlohmann::json& value);

  friend bool operator==(const RemoteEnrollmentClaim&, const RemoteEnrollmentClaim&) = default;
};

std::ostream& operator<<(std::ostream& out, const RemoteEnrollmentClaim& claim);

}  // namespace tovel
