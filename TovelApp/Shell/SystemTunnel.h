#pragma once

#include <memory>

#include "TovelMac/KeyStore/SecretStore.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {

// A tunnel client of this installation: the system's tunnel service, the user's VPN
// profiles and the build's trust. `secrets` may be null where nothing is connected.
std::shared_ptr<SystemTunnelClient> makeSystemTunnelClient(std::shared_ptr<SecretStore> secrets);
// The same over a platform of the given settings.
std::shared_ptr<SystemTunnelClient> makeSystemTunnelClient(std::shared_ptr<SecretStore> secrets,
                                                           LinuxTunnelPlatform::Settings settings);

// The quit routine before a window exists: stops the tunnel through a client of its
// own, since the model's client may not exist yet.
co::Task<void> stopTunnelThroughFreshClient();

}  // namespace tovel
