#pragma once

#include <memory>

#include "TovelMac/SystemTunnelClient/Platform/TunnelPlatform.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfileStore.h"
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"

namespace tovel {

// One saved VPN profile of the store with its connection through the tunnel service.
// A profile reads as invalid while it is disabled or has no file, whatever the service
// reports.
class LinuxVpnManager final : public VpnManager, private VpnConnection {
 public:
  static constexpr std::chrono::seconds requestLimit{5};

  // `saved`: the profile came from the store.
  LinuxVpnManager(VpnProfile profile, bool saved, std::shared_ptr<VpnProfileStore> store,
                  std::shared_ptr<TunnelServiceConnection> service);

  VpnProfile& profile() override { return profile_; }
  VpnConnection& connection() override { return *this; }
  co::Task<void> saveToPreferences() override;
  co::Task<void> loadFromPreferences() override;
  co::Task<void> removeFromPreferences() override;

 private:
  VpnStatus status() const override;
  bool isProviderSession() const override;
  co::Task<void> startTunnel(TunnelStartOptions options) override;
  void stopTunnel() override;
  void sendProviderMessage(const halcyra::Bytes& message, ProviderReply reply) override;
  co::Task<std::optional<PlatformError>> lastDisconnectError() override;

  VpnProfile profile_;
  // What the store holds of this profile, as last saved or loaded here.
  bool savedEnabled_ = false;
  std::shared_ptr<VpnProfileStore> store_;
  std::shared_ptr<TunnelServiceConnection> service_;
};

}  // namespace tovel
