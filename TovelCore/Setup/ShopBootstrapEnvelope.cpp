/*
 * Opens a signed shop setup, either with a fingerprint typed by the user or under a trust already
 * held. verify() builds a trust from the envelope's own key and then hands over to
 * openBootstrap(), so both ways share the same checks on key, signature, site and content, in that
 * order.
 */
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

ShopBootstrapEnvelope::Verified ShopBootstrapEnvelope::verify(std::string_view fingerprint) const {
  // Limits the size before the parser runs on bytes that nobody has vouched for yet.
  if (document.payload.size() > SignedDocument::maximumPayloadSize) throw TovelError(TovelError::invalidSignature);
  // The still unverified payload is read only for the site the trust will name;
  // openBootstrap verifies the signature over these same bytes before anything is used.
  const auto claimedSiteID = JsonObjectReader(parseJson(document.payload)).requiredUuid("siteID");
  auto trust = TrustedSite::confirmed(claimedSiteID, signingKey, fingerprint);
  auto bootstrap = openBootstrap(trust);
  return Verified{std::move(trust), std::move(bootstrap)};
}

ShopBootstrap ShopBootstrapEnvelope::openBootstrap(const TrustedSite& trust) const {
  // Comparing the keys first separates a foreign shop from a damaged document, which would
  // otherwise both end as a signature error.
  if (signingKey != trust.signingKey) throw TovelError(TovelError::untrustedSite);
  auto bootstrap = document.open<ShopBootstrap>(SignedPurpose::shopSetup, SignedDocument::currentVersion, trust);
  // One key can sign setups for several sites, so a valid signature does not settle which site is
  // meant.
  if (bootstrap.siteID != trust.siteID) throw TovelError(TovelError::wrongShop);
  bootstrap.validate();
  return bootstrap;
}

nlohmann::json ShopBootstrapEnvelope::toJson() const {
  return {{"signingKey", signingKey.toJson()}, {"document", document.toJson()}};
}

ShopBootstrapEnvelope ShopBootstrapEnvelope::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  auto key = reader.requiredKey("signingKey");
  return ShopBootstrapEnvelope{std::move(key), SignedDocument::fromJson(reader.requiredObject("document"))};
}

std::ostream& operator<<(std::ostream& out, const ShopBootstrapEnvelope&) {
  return out << "ShopBootstrapEnvelope(<redacted>)";
}

std::ostream& operator<<(std::ostream& out, const ShopBootstrapEnvelope::Verified&) {
  return out << "ShopBootstrapEnvelope.Verified(<redacted>)";
}

}  // namespace tovel
