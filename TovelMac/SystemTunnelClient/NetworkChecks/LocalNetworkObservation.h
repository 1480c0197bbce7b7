#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Pairing/PairedSite.h"
#include "TovelCore/Session/TunnelProfile.h"
#include "TovelPlatform/LanProbe.h"

namespace tovel {

// What the LAN probe saw of this computer's interfaces for a shop's destination: the
// start of the local-path check.
struct LocalNetworkObservation {
  // The destination was a dotted IPv4 address and the interface list could be read.
  bool querySucceeded = false;
  std::uint32_t physicalIPv4Count = 0;
  std::uint32_t onlinkMatches = 0;
  bool activeSelfAddress = false;
  std::uint32_t unspecifiedMaskFamilies = 0;
  // 0 for none.
  std::uint32_t selectedInterfaceIndex = 0;

  // The probe's record, any non-zero yes-or-no field read as true.
  static LocalNetworkObservation from(const platform::LanProbeResult& probe);

  // Probes for the site configuration's destination.
  static LocalNetworkObservation observe(const PairedSite& site);
  static LocalNetworkObservation observe(const TunnelProfile& profile);
  // Only the selected interface, none for 0.
  static std::optional<std::uint32_t> lanInterfaceIndex(const TunnelProfile& profile);

  // Keys equal to the field names, every one required when reading.
  nlohmann::json toJson() const;
  static LocalNetworkObservation fromJson(const nlohmann::json& value);

  friend bool operator==(const LocalNetworkObservation&, const LocalNetworkObservation&) = default;
};

std::ostream& operator<<(std::ostream& out, const LocalNetworkObservation& observation);

}  // namespace tovel
