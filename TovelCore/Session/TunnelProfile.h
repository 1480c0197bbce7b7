#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Pairing/PairedSite.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "common/Uuid.h"

namespace tovel {

// Everything the tunnel extension needs to bring up one shop's tunnel for one
// attempt. It crosses into another process and comes back from the system's VPN
// configuration, so every holder validates it again with its own clock.
class TunnelProfile {
 public:
  // How far the shop's clock may run ahead of ours for the documents it signed.
  static constexpr std::int64_t maximumIssueAhead = 30;

  // Validated at the current time; throws what validate() throws.
  TunnelProfile(PairedSite site, ShopBootstrapEnvelope bootstrap, const halcyra::Uuid& attempt,
                std::optional<std::uint32_t> lanInterfaceIndex = std::nullopt);
  // The same, validated at the given time.
  static TunnelProfile make(PairedSite site, ShopBootstrapEnvelope bootstrap, const halcyra::Uuid& attempt,
                            std::optional<std::uint32_t> lanInterfaceIndex, std::int64_t now);

  const PairedSite& site() const { return site_; }
  const ShopBootstrapEnvelope& bootstrap() const { return bootstrap_; }
  const halcyra::Uuid& attempt() const { return attempt_; }
  // A physical interface on the shop's destination network for the LAN-bound socket.
  const std::optional<std::uint32_t>& lanInterfaceIndex() const { return lanInterfaceIndex_; }

  // Re-verifies the stored signed documents under the site's trusted key; throws the
  // first failure.
  void validate(std::int64_t now) const;

  // An absent interface index is no key at all. Reading checks the JSON types only.
  nlohmann::json toJson() const;
  static TunnelProfile fromJson(const nlohmann::json& value);

  // What the sealed device key is bound to: the lower-case hex SHA-256 of the
  // canonical JSON. Computed from the decoded value, so any spelling of one profile
  // gives one binding.
  std::string binding() const;

 private:
  TunnelProfile(PairedSite site, ShopBootstrapEnvelope bootstrap, const halcyra::Uuid& attempt,
                std::optional<std::uint32_t> lanInterfaceIndex, std::nullopt_t unchecked);

  PairedSite site_;
  ShopBootstrapEnvelope bootstrap_;
  halcyra::Uuid attempt_;
  std::optional<std::uint32_t> lanInterfaceIndex_;
};

// Signed documents and keys never reach a log.
std::ostream& operator<<(std::ostream& out, const TunnelProfile& profile);

}  // namespace tovel
