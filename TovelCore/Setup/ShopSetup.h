#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Uuid.h"

namespace tovel {

// The minimal unsigned description of a shop. It carries the shop-name rule that a
// registration must meet and lets a registration be made without a setup file.
struct ShopSetup {
  static constexpr std::int64_t currentVersion = 1;

  std::int64_t version = currentVersion;
  halcyra::Uuid siteID;
  std::string name;
  PublicKey signingKey;

  // The fields, once they pass validate().
  static ShopSetup make(const halcyra::Uuid& siteID, std::string name, PublicKey signingKey,
                        std::int64_t version = currentVersion);

  // Version 1 and a valid display name; invalidConfiguration otherwise.
  void validate() const;
  // validate(), then the trust confirmed by the typed fingerprint (untrustedSite).
  TrustedSite trustedSite(std::string_view fingerprint) const;

  nlohmann::json toJson() const;
  static ShopSetup fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopSetup&, const ShopSetup&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopSetup& setup);

}  // namespace tovel
