#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// The payload of a shop's signed "decision" on one device; a newer decision carries
// a higher revision. Decoding checks types and the key only.
struct DeviceDecision {
  std::int64_t version = 2;
  halcyra::Uuid siteID;
  halcyra::Uuid invitationID;
  halcyra::Uuid deviceID;
  PublicKey devicePublicKey;
  std::int64_t revision = 0;
  std::int64_t issuedAt = 0;
  DeviceAuthorization authorization = DeviceAuthorization::pendingApproval;
  std::optional<halcyra::Uuid> memberID;

  // An absent member is left out; reading takes a missing key or null as absent.
  nlohmann::json toJson() const;
  static DeviceDecision fromJson(const nlohmann::json& value);

  friend bool operator==(const DeviceDecision&, const DeviceDecision&) = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceDecision& decision);

}  // namespace tovel
