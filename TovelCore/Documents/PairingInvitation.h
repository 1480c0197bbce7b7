#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Documents/SiteConfiguration.h"
#include "common/Uuid.h"

namespace tovel {

// The payload of a shop's signed "invitation": one device and key bound to the shop's
// tunnel settings until expiresAt. Decoding checks types and the key only; the
// ledger and the tunnel profile apply the rules.
struct PairingInvitation {
  std::int64_t version = 2;
  halcyra::Uuid invitationID;
  halcyra::Uuid deviceID;
  PublicKey devicePublicKey;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  SiteConfiguration configuration;
  std::optional<halcyra::Uuid> memberID;

  // An absent member is left out; reading takes a missing key or null as absent.
  nlohmann::json toJson() const;
  static PairingInvitation fromJson(const nlohmann::json& value);

  friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

std::ostream& operator<<(std::ostream& out, const PairingInvitation& invitation);

}  // namespace tovel
