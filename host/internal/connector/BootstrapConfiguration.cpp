#include "host/internal/connector/BootstrapConfiguration.h"

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/X25519.h"

namespace engine::connector {
namespace {

constexpr auto invalid = common::errors::invalidConfiguration;
constexpr std::int64_t setupVersion = 2;
constexpr std::size_t leafDigestLength = 64;

}  // namespace

common::Result<VerifiedBootstrap> readBootstrapConfiguration(halcyra::ByteSpan configuration,
                                                            halcyra::ByteSpan setupDeviceKey, std::int64_t now) {
  if (configuration.size() > bootstrapConfigurationMaximumBytes || setupDeviceKey.size() != halcyra::x25519::keySize) {
    return invalid;
  }
  VerifiedBootstrap out;
  auto& config = out.configuration;
  if (!common::DecodeStrictJSON(configuration, config)) return invalid;
  if (!traversal::VerifyIntroduction(config.setup, config.root, "shop-setup", out.setup)) return invalid;
  if (out.setup.version != setupVersion || out.setup.siteID != config.siteID) return invalid;
  if (!traversal::VerifyIntroduction(config.admission, config.root, "remote-setup-admission", out.admission)) {
    return invalid;
  }

  const auto publicKey = halcyra::x25519::publicKey(setupDeviceKey);
  if (!publicKey) return common::errors::keychainUnavailable;
  out.setupPublicKey = halcyra::base64Encode(*publicKey);

  const traversal::AdmissionExpectation expected{config.siteID,      config.invitationID, config.setupDeviceID,
                                                 out.setupPublicKey, config.deviceID,     config.publicKey};
  const auto& admission = out.admission;
  if (!admission.Validate(now, expected)) return invalid;
  const auto& setup = out.setup;
  if (admission.hostPublicKey != setup.hostPublicKey || admission.httpsOrigin != setup.httpsOrigin ||
      admission.destination != setup.destination) {
    return invalid;
  }
  if (setup.coordinationOrigin.empty() || setup.leafSHA256.size() != leafDigestLength ||
      halcyra::sha256LowerHex(setup.issuerCA) != setup.issuerSHA256) {
    return invalid;
  }

  out.identity = {setup.siteID,        config.setupDeviceID, config.invitationID,  out.setupPublicKey,
                  setup.hostPublicKey, admission.clientAddress, setup.httpsOrigin, setup.destination,
                  "onboarding",        config.invitationID};
  out.site = publicSiteFromSetup(setup);
  return out;
}

}  // namespace engine::connector
