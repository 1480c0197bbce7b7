/*
 * Turns the configuration's bytes into documents whose signatures and mutual agreement have been
 * checked, then derives the identity and the site from them. Cheap size checks come first, then
 * strict parsing, signatures, the admission's own rules and last the comparison of the two
 * documents. The first failure ends the read, so a partly checked result is not returned.
 */
#include "host/internal/connector/BootstrapConfiguration.h"

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/X25519.h"

namespace engine::connector {
namespace {

using common::errors::invalidConfiguration;
constexpr std::int64_t setupVersion = 2;
constexpr std::size_t leafDigestLength = 64;

}  // namespace

common::Result<VerifiedBootstrap> readBootstrapConfiguration(halcyra::ByteSpan configuration,
                                                            halcyra::ByteSpan setupDeviceKey, std::int64_t now) {
  if (configuration.size() > bootstrapConfigurationMaximumBytes || setupDeviceKey.size() != halcyra::x25519::keySize) {
    return invalidConfiguration;
  }
  VerifiedBootstrap out;
  auto& config = out.configuration;
  if (!common::DecodeStrictJSON(configuration, config)) return invalidConfiguration;
  // Each document is verified under its own label, so a signed admission cannot pass as a setup,
  // nor the reverse.
  if (!traversal::VerifyIntroduction(config.setup, config.root, "shop-setup", out.setup)) return invalidConfiguration;
  if (out.setup.version != setupVersion || out.setup.siteID != config.siteID) return invalidConfiguration;
  if (!traversal::VerifyIntroduction(config.admission, config.root, "remote-setup-admission", out.admission)) {
    return invalidConfiguration;
  }

  const auto publicKey = halcyra::x25519::publicKey(setupDeviceKey);
  if (!publicKey) return common::errors::keychainUnavailable;
  out.setupPublicKey = halcyra::base64Encode(*publicKey);

  const traversal::AdmissionExpectation expected{config.siteID,      config.invitationID, config.setupDeviceID,
                                                 out.setupPublicKey, config.deviceID,     config.publicKey};
  const auto& admission = out.admission;
  if (!admission.Validate(now, expected)) return invalidConfiguration;
  const auto& setup = out.setup;
  // Both documents may be validly signed and still not belong together, so the host key, origin
  // and destination they share must match exactly.
  if (admission.hostPublicKey != setup.hostPublicKey || admission.httpsOrigin != setup.httpsOrigin ||
      admission.destination != setup.destination) {
    return invalidConfiguration;
  }
  // The computed digest is lower-case hex and compared as text, so an upper-case issuer digest is
  // refused. Of the leaf digest only the length is checked here.
  if (setup.coordinationOrigin.empty() || setup.leafSHA256.size() != leafDigestLength ||
      halcyra::sha256LowerHex(setup.issuerCA) != setup.issuerSHA256) {
    return invalidConfiguration;
  }

  // Filled by position, so the order must follow the struct's fields; the invitation ID goes in
  // twice.
  out.identity = {setup.siteID,        config.setupDeviceID, config.invitationID,  out.setupPublicKey,
                  setup.hostPublicKey, admission.clientAddress, setup.httpsOrigin, setup.destination,
                  "onboarding",        config.invitationID};
  out.site = publicSiteFromSetup(setup);
  return out;
}

}  // namespace engine::connector
