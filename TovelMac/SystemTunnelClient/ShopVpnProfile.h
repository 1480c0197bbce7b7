#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfile.h"

namespace tovel {

// The contract between a shop's saved VPN profile and the tunnel provider.
namespace ShopVpnProfile {

inline constexpr std::int64_t configurationVersion = 3;
inline constexpr std::int64_t lifecycleVersion = 2;
inline constexpr std::string_view descriptionPrefix = "Halcyra \u00b7 ";

// Writes what a connect writes: a new tunnel provider protocol of `providerID` with the
// shop's endpoint and the provider configuration {"version": 3, "lifecycleVersion": 2,
// "profile": the tunnel profile's JSON}, the shop's description, enabled. Nothing else
// of the profile changes. Throws the encoder's error before changing anything.
void write(VpnProfile& settings, const TunnelProfile& tunnel, const std::string& providerID);

// The tunnel profile stored under "profile" as bytes that decode; none otherwise.
std::optional<TunnelProfile> storedTunnelProfile(const VpnProfile& settings);

// An integer of the provider configuration, none when absent or of another type.
std::optional<std::int64_t> configurationInteger(const VpnProfile& settings, std::string_view key);

}  // namespace ShopVpnProfile
}  // namespace tovel
