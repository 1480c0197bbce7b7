/*
 * Builds a signed tunnel profile for a test host from a paired test device, then the two
 * dictionaries that carry it to the service. The host's address and key go into the site
 * configuration, the invitation and the setup alike, so the parts of the profile agree with each
 * other.
 */
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"

#include "TovelCore/Foundation/JsonWriter.h"

namespace tovel::testsupport {

SiteConfiguration hostSiteConfiguration(const TestShop& shop, const TestTunnelHost& host) {
  auto configuration = shop.configuration();
  configuration.hostPublicKey = host.hostPublicKey;
  configuration.endpointHost = host.endpointHost;
  configuration.endpointPort = host.endpointPort;
  configuration.destination = host.destination;
  configuration.clientAddress = host.clientAddress;
  configuration.allowedRoutes = {host.destination + "/32"};
  return configuration;
}

TunnelProfile hostTunnelProfile(const HandoffTestDevice& device, const TestTunnelHost& host,
                                const halcyra::Uuid& attempt) {
  const TestPairing& pairing = device.pairing;
  const auto configuration = hostSiteConfiguration(pairing.shop, host);

  auto invitation = pairing.invitation();
  invitation.configuration = configuration;
  const auto approval = pairing.decision(1, DeviceAuthorization::approved);
  auto site = pairing.pendingSite();
  site.configuration = configuration;
  // The host's configuration is put into the invitation before signing, so the signature covers
  // it; a later change would not be covered.
  site.invitation = pairing.sign(invitation);
  site.decision = pairing.sign(approval);
  // Authorization and revision are copied from the decision that was signed, so the site's own
  // fields match it: approved, revision 1.
  site.authorization = approval.authorization;
  site.decisionRevision = approval.revision;

  auto setup = pairing.shop.bootstrap();
  setup.hostPublicKey = host.hostPublicKey;
  setup.destination = host.destination;
  setup.coordinationOrigin.reset();
  return TunnelProfile::make(site, pairing.shop.envelope(setup), attempt, std::nullopt, TestPairing::now);
}

ProviderConfiguration providerConfigurationFor(const TunnelProfile& profile) {
  return {{"version", std::int64_t{3}},
          {"lifecycleVersion", std::int64_t{2}},
          {"profile", encodeJsonBytes(profile.toJson())}};
}

ProviderConfiguration startOptionsFor(const TunnelProfile& profile) {
  // The attempt is read from the profile itself, so the start options name the same attempt as the
  // profile they go with.
  return {{"HalcyraStart", std::int64_t{1}}, {"attempt", profile.attempt().upperText()}};
}

}  // namespace tovel::testsupport
