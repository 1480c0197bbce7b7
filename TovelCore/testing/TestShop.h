#pragma once

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Documents/SiteConfiguration.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "TovelCore/testing/TestSigner.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// One shop as the tests see it: its signing key, identifiers and valid records that a
// test changes one field at a time.
struct TestShop {
  TestSigner signer{1};
  halcyra::Uuid siteID = uuidFilledWith(0x51);
  PublicKey hostPublicKey = keyFilledWith(0x61);

  TrustedSite trust() const { return signer.trust(siteID); }

  // Passes every rule: a host-name origin, destination 10.20.0.1, client 10.20.0.2.
  SiteConfiguration configuration() const;
  // Passes every rule, with a PEM issuer text and a coordination origin.
  ShopBootstrap bootstrap() const;

  // The setup signed by this shop's key, as a setup file carries it.
  ShopBootstrapEnvelope envelope() const { return envelope(bootstrap()); }
  ShopBootstrapEnvelope envelope(const ShopBootstrap& setup) const;
  // Signs the JSON as given, for setups that no record could express.
  ShopBootstrapEnvelope envelope(const nlohmann::json& setupJson) const;
};

}  // namespace tovel::testsupport
