#pragma once

#include <memory>
#include <string>

#include "TovelApp/ShopView/ModelTunnel.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {

// The model's tunnel as the one system tunnel client gives it.
class SystemTunnelService final : public ModelTunnel {
 public:
  explicit SystemTunnelService(std::shared_ptr<SystemTunnelClient> client) : client_(std::move(client)) {}

  // The client itself, for the parts of the model that connect and monitor.
  SystemTunnelClient& client() const { return *client_; }

  bool isSignedBuild() const override { return client_->isSignedBuild(); }
  co::Task<void> prepare(Progress progress) override;
  co::Task<void> disconnect() override;
  co::Task<void> removeProfiles(halcyra::Uuid siteID) override;
  co::Task<std::string> connectionReport() override;
  co::Task<void> connect(TunnelProfile profile, Progress progress) override;
  co::Task<NativeTunnelState> state() override;
  LocalNetworkObservation observe(const TunnelProfile& profile) override;
  void setLocalPathSelection(LocalPathSelection selection) override;
  void recordServiceError(std::exception_ptr error) override;

  // A stage as the model shows it.
  static TunnelStage stageOf(NativeConnectionStage stage);

 private:
  std::shared_ptr<SystemTunnelClient> client_;
};

}  // namespace tovel
