#include "TovelApp/Shell/SystemTunnel.h"

#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"

namespace tovel {

std::shared_ptr<SystemTunnelClient> makeSystemTunnelClient(std::shared_ptr<SecretStore> secrets) {
  auto platform = std::make_shared<LinuxTunnelPlatform>(LinuxTunnelPlatform::Settings::system(), co::Clock::system());
  return std::make_shared<SystemTunnelClient>(
      SystemTunnelClient::Services{.platform = std::move(platform), .clock = &co::Clock::system(), .secrets = std::move(secrets)});
}

co::Task<void> stopTunnelThroughFreshClient() {
  const auto client = makeSystemTunnelClient(nullptr);
  co_await client->disconnect();
}

}  // namespace tovel
