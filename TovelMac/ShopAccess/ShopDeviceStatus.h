#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Documents/SignedDocument.h"
#include "common/Uuid.h"

namespace tovel {

// One device as the shop reports it, from its device list, its enrollment reply or a
// signed approval file: every key required but "decision".
struct ShopDeviceStatus {
  halcyra::Uuid id;
  halcyra::Uuid memberID;
  // The device's key as the shop wrote it, not checked here.
  std::string publicKey;
  // The shop's word for the device's state, for example "pending".
  std::string status;
  std::int64_t revision = 0;
  SignedDocument invitation;
  std::optional<SignedDocument> decision;

  static ShopDeviceStatus fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopDeviceStatus&, const ShopDeviceStatus&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopDeviceStatus& device);

}  // namespace tovel
