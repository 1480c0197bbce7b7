/*
 * Builds the shop's configuration and setup from the same site identifier and host key, with
 * matching origin and destination, so the two agree. The envelope overloads end in one that signs
 * plain JSON and attaches the signer's public key.
 */
#include "TovelCore/testing/TestShop.h"

#include <nlohmann/json.hpp>

#include "common/Bytes.h"
#include "common/Digest.h"

namespace tovel::testsupport {

SiteConfiguration TestShop::configuration() const {
  return SiteConfiguration{1,           siteID,      "Corner Shop", hostPublicKey, "shop.halcyra.test", 51820,
                           "10.20.0.1", "10.20.0.2", {"10.20.0.1/32"}, "https://shop.halcyra.test"};
}

ShopBootstrap TestShop::bootstrap() const {
  // Text in PEM form rather than a real certificate. Its digest below is computed from these same
  // bytes, so a test that changes the issuer has to renew the digest too.
  const auto issuer = halcyra::toBytes("-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----\n");
  return ShopBootstrap{2,
                       siteID,
                       "Corner Shop",
                       hostPublicKey,
                       "https://shop.halcyra.test",
                       "10.20.0.1",
                       issuer,
                       halcyra::sha256LowerHex(issuer),
                       halcyra::sha256LowerHex(halcyra::asBytes("leaf certificate")),
                       "https://coordination.halcyra.test"};
}

ShopBootstrapEnvelope TestShop::envelope(const ShopBootstrap& setup) const { return envelope(setup.toJson()); }

ShopBootstrapEnvelope TestShop::envelope(const nlohmann::json& setupJson) const {
  return ShopBootstrapEnvelope{signer.publicKey(), signer.sign(SignedPurpose::shopSetup, setupJson)};
}

}  // namespace tovel::testsupport
