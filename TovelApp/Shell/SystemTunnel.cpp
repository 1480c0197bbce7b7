/*
 * Builds tunnel clients over the Linux platform, on the system clock: the one-argument form fills
 * in the system's settings and forwards to the other, and the quit routine uses it for a client
 * that serves a single disconnect.
 */
#include "TovelApp/Shell/SystemTunnel.h"

#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"

namespace tovel {

std::shared_ptr<SystemTunnelClient> makeSystemTunnelClient(std::shared_ptr<SecretStore> secrets) {
  return makeSystemTunnelClient(std::move(secrets), LinuxTunnelPlatform::Settings::system());
}

std::shared_ptr<SystemTunnelClient> makeSystemTunnelClient(std::shared_ptr<SecretStore> secrets,
                                                           LinuxTunnelPlatform::Settings settings) {
  auto platform = std::make_shared<LinuxTunnelPlatform>(std::move(settings), co::Clock::system());
  return std::make_shared<SystemTunnelClient>(
      SystemTunnelClient::Services{.platform = std::move(platform), .clock = &co::Clock::system(), .secrets = std::move(secrets)});
}

co::Task<void> stopTunnelThroughFreshClient() {
  const auto client = makeSystemTunnelClient(nullptr);
  // The client is held in the coroutine's frame, so it lives until the disconnect has finished.
  co_await client->disconnect();
}

}  // namespace tovel
