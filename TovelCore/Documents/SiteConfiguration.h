#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// One shop's tunnel settings as the shop signs them into a device's invitation.
// Decoding checks only JSON types and the key; validate() runs where it is used.
struct SiteConfiguration {
  std::int64_t version = 1;
  halcyra::Uuid siteID;
  std::string name;
  PublicKey hostPublicKey;
  std::string endpointHost;
  std::int64_t endpointPort = 0;
  std::string destination;
  std::string clientAddress;
  std::vector<std::string> allowedRoutes;
  std::string httpsOrigin;

  // The fields as given, once they pass validate().
  static SiteConfiguration make(SiteConfiguration fields);

  // unsupportedVersion for another version, invalidConfiguration for every other rule.
  void validate() const;

  nlohmann::json toJson() const;
  static SiteConfiguration fromJson(const nlohmann::json& value);

  friend bool operator==(const SiteConfiguration&, const SiteConfiguration&) = default;
};

std::ostream& operator<<(std::ostream& out, const SiteConfiguration& configuration);

}  // namespace tovel
