#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovel {

// How far the last pin evaluation of a shop's TLS got, stored as the case name.
enum class ShopTLSStage { notReached, unexpectedHost, policyRejected, chainRejected, leafMismatch, verified };

std::string_view rawValue(ShopTLSStage stage);
std::ostream& operator<<(std::ostream& out, ShopTLSStage stage);

// The outcome of one pin evaluation, with the pins it was held to.
struct ShopTLSObservation {
  ShopTLSStage stage = ShopTLSStage::notReached;
  std::string expectedIssuerSHA256;
  std::string expectedLeafSHA256;
  // The leaf's digest, only once the chain was trusted (leafMismatch and verified).
  std::optional<std::string> observedLeafSHA256;

  // Keys equal to the field names; an absent observed digest is no key at all. Reading
  // refuses an unknown stage.
  nlohmann::json toJson() const;
  static ShopTLSObservation fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopTLSObservation&, const ShopTLSObservation&) = default;
};

}  // namespace tovel
