#pragma once

#include <string>

#include "TovelCore/Documents/SiteConfiguration.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// Where a test's shop host sits: its WireGuard key and endpoint, its address inside
// the tunnel and this device's.
struct TestTunnelHost {
  PublicKey hostPublicKey;
  std::string endpointHost;
  std::int64_t endpointPort = 51820;
  std::string destination;
  std::string clientAddress;
};

// The shop's site configuration with its tunnel leading to the host.
SiteConfiguration hostSiteConfiguration(const TestShop& shop, const TestTunnelHost& host);

// A paired device of a shop whose tunnel leads to the host: valid at the pairing's
// time and now, signed by the shop, with a setup that names no coordination service.
TunnelProfile hostTunnelProfile(const HandoffTestDevice& device, const TestTunnelHost& host,
                                const halcyra::Uuid& attempt);

// What the application hands the service for a start of the profile.
ProviderConfiguration providerConfigurationFor(const TunnelProfile& profile);
ProviderConfiguration startOptionsFor(const TunnelProfile& profile);

}  // namespace tovel::testsupport
