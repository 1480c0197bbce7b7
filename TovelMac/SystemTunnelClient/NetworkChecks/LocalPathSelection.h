#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelMac/ShopAccess/ShopTLSObservation.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalNetworkObservation.h"

namespace tovel {

// How far the local-path check got, stored as the case name.
enum class LocalPathStage {
  noPhysicalCandidate,  // no interface selected: the connection goes without a LAN path
  checkingHTTPS,        // the shop's HTTPS interface is being probed over the interface
  verified,             // the direct HTTPS probe succeeded
  httpsRejected,        // the direct HTTPS probe failed
};

std::string_view rawValue(LocalPathStage stage);
std::ostream& operator<<(std::ostream& out, LocalPathStage stage);

// The latest step of the local-path check, as the connection report shows it.
struct LocalPathSelection {
  static constexpr std::int64_t maximumAttempts = 3;

  LocalNetworkObservation network;
  LocalPathStage stage = LocalPathStage::noPhysicalCandidate;
  // HTTPS probe attempts made or under way.
  std::int64_t attempts = 0;
  // The probe's error in report form, and its case word when it was one of ours.
  std::optional<ConnectionErrorCode> failure;
  std::optional<std::string> connectFailure;  // a TovelError case name
  std::optional<std::string> httpFailure;     // "unavailable", "invalidResponse" or "rejected"
  std::optional<ShopTLSObservation> tls;

  // Attempts are clamped to 0...3; an error (none when null) is reduced to its report
  // form, and a refusal's message is never kept.
  static LocalPathSelection make(const LocalNetworkObservation& network, LocalPathStage stage, std::int64_t attempts,
                                 std::exception_ptr error, std::optional<ShopTLSObservation> tls);

  // Keys equal to the field names, the optional ones only when set. Reading needs
  // "network", "stage" and "attempts", reduces "failure" again and checks nothing else.
  nlohmann::json toJson() const;
  static LocalPathSelection fromJson(const nlohmann::json& value);

  friend bool operator==(const LocalPathSelection&, const LocalPathSelection&) = default;
};

std::ostream& operator<<(std::ostream& out, const LocalPathSelection& selection);

}  // namespace tovel
