#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// A shop's challenge for the proof that this device holds its device key.
struct EnrollmentChallenge {
  // The first field of every proof message and the salt of the proof key; both
  // sides must use these exact bytes.
  static constexpr std::string_view proofPurpose = "Dunmarrow Skyes/k5/harvest-quail-embers";
  static constexpr std::int64_t lifetime = 120;
  static constexpr std::size_t nonceLength = 64;

  halcyra::Uuid siteID;
  halcyra::Uuid memberID;
  halcyra::Uuid invitationID;
  halcyra::Uuid deviceID;
  PublicKey publicKey;
  std::string nonce;
  std::int64_t expiresAt = 0;

  // Site first (wrongShop), then device and key (wrongDevice), then the nonce and the
  // expiry (both expiredInvitation). The member and invitation are bound into the
  // proof instead, for the shop to check.
  void verify(const halcyra::Uuid& expectedSiteID, const halcyra::Uuid& expectedDeviceID,
              const PublicKey& expectedPublicKey, std::int64_t now) const;

  // The eight fields joined by NUL bytes, UUIDs in lower case. Verifies nothing.
  halcyra::Bytes proofMessage() const;

  nlohmann::json toJson() const;
  static EnrollmentChallenge fromJson(const nlohmann::json& value);
};

std::ostream& operator<<(std::ostream& out, const EnrollmentChallenge& challenge);

}  // namespace tovel
