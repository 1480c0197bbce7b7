#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"
#include "common/Uuid.h"

namespace tovel {

// The tunnel provider protocol of a saved profile. Absent fields are the ones a
// profile never had; they are left out of the file.
struct TunnelProviderProtocol {
  std::optional<std::string> providerBundleIdentifier;
  std::string serverAddress;
  std::optional<ProviderConfiguration> providerConfiguration;

  friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

// One saved VPN profile of this user. It carries no user name, password or identity
// reference: the tunnel provider needs none.
struct VpnProfile {
  halcyra::Uuid id;
  std::optional<TunnelProviderProtocol> protocol;
  std::string localizedDescription;
  bool enabled = false;
  // Set by the first save; profiles are listed in this order.
  std::int64_t creationOrder = 0;

  // A new profile with a fresh identifier, not yet saved.
  static VpnProfile make();

  nlohmann::json toJson() const;
  // DecodingError for a malformed record.
  static VpnProfile fromJson(const nlohmann::json& value);

  friend bool operator==(const VpnProfile&, const VpnProfile&) = default;
};

}  // namespace tovel
