#include "TovelCore/Documents/TrustedSite.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

TrustedSite TrustedSite::confirmed(const halcyra::Uuid& siteID, const PublicKey& signingKey,
                                   std::string_view fingerprint) {
  if (signingKey.fingerprint() != fingerprint) throw TovelError(TovelError::untrustedSite);
  return TrustedSite{siteID, signingKey};
}

nlohmann::json TrustedSite::toJson() const {
  return {{"siteID", siteID.upperText()}, {"signingKey", signingKey.toJson()}};
}

TrustedSite TrustedSite::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto siteID = reader.requiredUuid("siteID");
  return TrustedSite{siteID, reader.requiredKey("signingKey")};
}

std::ostream& operator<<(std::ostream& out, const TrustedSite&) { return out << "TrustedSite(<redacted>)"; }

}  // namespace tovel
