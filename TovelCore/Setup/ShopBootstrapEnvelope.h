#pragma once

#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"

namespace tovel {

// A shop's signing key with the signed "shop-setup" document: the whole content of a
// setup file, and what registrations, remote invitations and tunnel profiles carry.
// Nothing in it is trusted until the user confirms the key's fingerprint.
struct ShopBootstrapEnvelope {
  PublicKey signingKey;
  SignedDocument document;

  struct Verified {
    TrustedSite trust;
    ShopBootstrap bootstrap;
  };

  // The typed fingerprint (already stripped of spaces and colons and lowered) must
  // be the signing key's (untrustedSite); then the setup is opened under that trust.
  Verified verify(std::string_view fingerprint) const;

  // Reopens the setup under a trust already held: the envelope's key must be the
  // trusted one (untrustedSite), the signature must hold, the signed site must be the
  // trusted site (wrongShop) and the setup must validate.
  ShopBootstrap openBootstrap(const TrustedSite& trust) const;

  nlohmann::json toJson() const;
  static ShopBootstrapEnvelope fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopBootstrapEnvelope&, const ShopBootstrapEnvelope&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopBootstrapEnvelope& envelope);
std::ostream& operator<<(std::ostream& out, const ShopBootstrapEnvelope::Verified& verified);

}  // namespace tovel
