#include "TovelCore/Setup/ShopRegistration.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

ShopRegistration ShopRegistration::make(const ShopBootstrapEnvelope& envelope, std::string_view fingerprint,
                                        const halcyra::Uuid& deviceID, const PublicKey& devicePublicKey,
                                        std::int64_t createdAt) {
  auto verified = envelope.verify(fingerprint);
  ShopRegistration registration{std::move(verified.trust), std::move(verified.bootstrap.name), deviceID,
                                devicePublicKey, createdAt, envelope};
  registration.validate();
  return registration;
}

ShopRegistration ShopRegistration::make(const ShopSetup& setup, std::string_view fingerprint,
                                        const halcyra::Uuid& deviceID, const PublicKey& devicePublicKey,
                                        std::int64_t createdAt) {
  setup.validate();
  ShopRegistration registration{TrustedSite::confirmed(setup.siteID, setup.signingKey, fingerprint),
                                setup.name,
                                deviceID,
                                devicePublicKey,
                                createdAt,
                                std::nullopt};
  registration.validate();
  return registration;
}

void ShopRegistration::validate() const {
  ShopSetup{ShopSetup::currentVersion, trust.siteID, name, trust.signingKey}.validate();
  if (createdAt < 0) throw TovelError(TovelError::invalidConfiguration);
  // The envelope's own name may differ from the registered one; only its trust,
  // signature and rules matter here.
  if (bootstrap) (void)bootstrap->openBootstrap(trust);
}

nlohmann::json ShopRegistration::toJson() const {
  nlohmann::json out{{"trust", trust.toJson()},
                     {"name", name},
                     {"deviceID", deviceID.upperText()},
                     {"devicePublicKey", devicePublicKey.toJson()},
                     {"createdAt", createdAt}};
  if (bootstrap) out["bootstrap"] = bootstrap->toJson();
  return out;
}

ShopRegistration ShopRegistration::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  auto trust = TrustedSite::fromJson(reader.requiredObject("trust"));
  auto name = reader.requiredString("name");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto devicePublicKey = reader.requiredKey("devicePublicKey");
  const auto createdAt = reader.requiredInt64("createdAt");
  std::optional<ShopBootstrapEnvelope> bootstrap;
  if (const auto* envelope = reader.optional("bootstrap")) bootstrap = ShopBootstrapEnvelope::fromJson(*envelope);
  return ShopRegistration{std::move(trust),           std::move(name), deviceID,
                          std::move(devicePublicKey), createdAt,       std::move(bootstrap)};
}

std::ostream& operator<<(std::ostream& out, const ShopRegistration&) { return out << "ShopRegistration(<redacted>)"; }

}  // namespace tovel
