#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "common/Uuid.h"

namespace tovel {

// One device's request to a shop, made from its registration and the device's name.
struct ShopDeviceRequest {
  static constexpr std::int64_t currentVersion = 2;

  std::int64_t version = currentVersion;
  halcyra::Uuid siteID;
  halcyra::Uuid deviceID;
  PublicKey devicePublicKey;
  std::string name;

  // The name must be a valid display name (invalidConfiguration).
  static ShopDeviceRequest make(const ShopRegistration& registration, std::string name);

  nlohmann::json toJson() const;
  static ShopDeviceRequest fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopDeviceRequest&, const ShopDeviceRequest&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopDeviceRequest& request);

}  // namespace tovel
