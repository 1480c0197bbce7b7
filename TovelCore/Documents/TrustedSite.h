#pragma once

#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// A shop's site identifier bound to its Ed25519 signing key. Every signed document of
// the shop is verified against this key.
struct TrustedSite {
  halcyra::Uuid siteID;
  PublicKey signingKey;

  // The fingerprint must be exactly the key's: 64 lower-case hex digits. Normalising
  // what a user typed is the caller's job. Throws untrustedSite.
  static TrustedSite confirmed(const halcyra::Uuid& siteID, const PublicKey& signingKey, std::string_view fingerprint);

  // Reading back a stored trust does not repeat the confirmation.
  nlohmann::json toJson() const;
  static TrustedSite fromJson(const nlohmann::json& value);

  friend bool operator==(const TrustedSite&, const TrustedSite&) = default;
};

std::ostream& operator<<(std::ostream& out, const TrustedSite& trust);

}  // namespace tovel
