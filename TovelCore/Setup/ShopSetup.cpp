#include "TovelCore/Setup/ShopSetup.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

ShopSetup ShopSetup::make(const halcyra::Uuid& siteID, std::string name, PublicKey signingKey, std::int64_t version) {
  ShopSetup setup{version, siteID, std::move(name), std::move(signingKey)};
  setup.validate();
  return setup;
}

void ShopSetup::validate() const {
  if (version != currentVersion) throw TovelError(TovelError::invalidConfiguration);
  validateDisplayName(name);
}

TrustedSite ShopSetup::trustedSite(std::string_view fingerprint) const {
  validate();
  return TrustedSite::confirmed(siteID, signingKey, fingerprint);
}

nlohmann::json ShopSetup::toJson() const {
  return {{"version", version}, {"siteID", siteID.upperText()}, {"name", name}, {"signingKey", signingKey.toJson()}};
}

ShopSetup ShopSetup::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto siteID = reader.requiredUuid("siteID");
  auto name = reader.requiredString("name");
  return ShopSetup{version, siteID, std::move(name), reader.requiredKey("signingKey")};
}

std::ostream& operator<<(std::ostream& out, const ShopSetup&) { return out << "ShopSetup(<redacted>)"; }

}  // namespace tovel
