/*
 * Turns the LAN probe's record into a LocalNetworkObservation and moves that value to and from
 * JSON. Observing a profile goes through its site to the site's destination text, then to the
 * platform probe, then through from; lanInterfaceIndex takes the same path and keeps only the
 * index. Nothing is cached here, so two observations of one site may differ.
 */
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalNetworkObservation.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {
namespace {

// Reads the number as signed 64-bit first, so that a negative or too large one is refused here
// instead of wrapping in the cast: 4294967295 passes, 4294967296 and -1 throw.
std::uint32_t decodeUInt32(const JsonObjectReader& reader, std::string_view key) {
  const auto value = reader.requiredInt64(key);
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(key) + ": not an unsigned 32-bit number");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

LocalNetworkObservation LocalNetworkObservation::from(const platform::LanProbeResult& probe) {
  // Positional, so the order must follow the field declarations in the header; several neighbours
  // share a type, and a swap of those would still compile.
  return {probe.querySucceeded != 0, probe.physicalIPv4Count,       probe.onlinkMatches,
          probe.activeSelfAddress != 0, probe.unspecifiedMaskFamilies, probe.selectedInterfaceIndex};
}

LocalNetworkObservation LocalNetworkObservation::observe(const PairedSite& site) {
  const std::string& destination = site.configuration.destination;
  // A text with a NUL inside is no address; cut at the NUL it would read as another.
  if (destination.find('\0') != std::string::npos) return {};
  return from(platform::probeLanInterface(destination.c_str()));
}

LocalNetworkObservation LocalNetworkObservation::observe(const TunnelProfile& profile) {
  return observe(profile.site());
}

std::optional<std::uint32_t> LocalNetworkObservation::lanInterfaceIndex(const TunnelProfile& profile) {
  const auto index = observe(profile).selectedInterfaceIndex;
  // An observation left at its defaults, as for a destination with a NUL inside, has index 0 and
  // so also ends as none.
  if (index == 0) return std::nullopt;
  return index;
}

nlohmann::json LocalNetworkObservation::toJson() const {
  return {
      {"querySucceeded", querySucceeded},
      {"physicalIPv4Count", physicalIPv4Count},
      {"onlinkMatches", onlinkMatches},
      {"activeSelfAddress", activeSelfAddress},
      {"unspecifiedMaskFamilies", unspecifiedMaskFamilies},
      {"selectedInterfaceIndex", selectedInterfaceIndex},
  };
}

LocalNetworkObservation LocalNetworkObservation::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  LocalNetworkObservation observation;
  observation.querySucceeded = reader.requiredBool("querySucceeded");
  observation.physicalIPv4Count = decodeUInt32(reader, "physicalIPv4Count");
  observation.onlinkMatches = decodeUInt32(reader, "onlinkMatches");
  observation.activeSelfAddress = reader.requiredBool("activeSelfAddress");
  observation.unspecifiedMaskFamilies = decodeUInt32(reader, "unspecifiedMaskFamilies");
  observation.selectedInterfaceIndex = decodeUInt32(reader, "selectedInterfaceIndex");
  return observation;
}

std::ostream& operator<<(std::ostream& out, const LocalNetworkObservation& observation) {
  return out << observation.toJson().dump();
}

}  // namespace tovel
