#pragma once

#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// A device as a remote setup names it: the setup device that reaches the onboarding
// network, or the employee device the shop approves in the end.
struct DeviceIdentityDescription {
  halcyra::Uuid id;
  PublicKey publicKey;

  nlohmann::json toJson() const;
  static DeviceIdentityDescription fromJson(const nlohmann::json& value);

  friend bool operator==(const DeviceIdentityDescription&, const DeviceIdentityDescription&) = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceIdentityDescription& device);

}  // namespace tovel
