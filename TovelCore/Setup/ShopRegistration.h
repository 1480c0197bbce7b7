#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Setup/ShopSetup.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Uuid.h"

namespace tovel {

// A shop registered on this computer from its setup file, before (and beside) any
// pairing: whom we trust, the shop's name and this computer's device key for it.
struct ShopRegistration {
  TrustedSite trust;
  std::string name;
  halcyra::Uuid deviceID;
  PublicKey devicePublicKey;
  std::int64_t createdAt = 0;
  std::optional<ShopBootstrapEnvelope> bootstrap;

  // From a setup file: the envelope is verified with the typed fingerprint and kept.
  static ShopRegistration make(const ShopBootstrapEnvelope& envelope, std::string_view fingerprint,
                               const halcyra::Uuid& deviceID, const PublicKey& devicePublicKey,
                               std::int64_t createdAt);
  // From an unsigned setup, without envelope.
  static ShopRegistration make(const ShopSetup& setup, std::string_view fingerprint, const halcyra::Uuid& deviceID,
                               const PublicKey& devicePublicKey, std::int64_t createdAt);

  // The name rule, a creation time that is not negative, and, with an envelope, the
  // envelope opening under this registration's own trust.
  void validate() const;

  // An absent envelope is left out.
  nlohmann::json toJson() const;
  static ShopRegistration fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopRegistration&, const ShopRegistration&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopRegistration& registration);

}  // namespace tovel
