#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// The payload of a shop's signed "remote-setup-admission": permission for one setup
// device, on behalf of one employee device, to reach the shop's onboarding interface
// through a short-lived bootstrap tunnel. Decoding needs all fourteen keys and
// checks types and keys only; the offer's verification applies the rules.
struct BootstrapAdmission {
  static constexpr std::int64_t currentVersion = 3;
  static constexpr std::int64_t lifetime = 900;

  std::int64_t version = currentVersion;
  std::string purpose;
  halcyra::Uuid siteID;
  halcyra::Uuid invitationID;
  halcyra::Uuid setupDeviceID;
  PublicKey setupPublicKey;
  halcyra::Uuid deviceID;
  PublicKey publicKey;
  PublicKey hostPublicKey;
  std::string destination;
  // The setup device's address inside the bootstrap tunnel.
  std::string clientAddress;
  std::string httpsOrigin;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;

  nlohmann::json toJson() const;
  static BootstrapAdmission fromJson(const nlohmann::json& value);

  friend bool operator==(const BootstrapAdmission&, const BootstrapAdmission&) = default;
};

std::ostream& operator<<(std::ostream& out, const BootstrapAdmission& admission);

}  // namespace tovel
