#include "TovelApp/ShopView/SystemTunnelService.h"

namespace tovel {

TunnelStage SystemTunnelService::stageOf(NativeConnectionStage stage) {
  return TunnelStage{std::string(rawValue(stage)), stage == NativeConnectionStage::needsApproval};
}

co::Task<void> SystemTunnelService::prepare(Progress progress) {
  auto client = client_;
  ConnectionProgress stages = [progress = std::move(progress)](NativeConnectionStage stage) {
    progress(stageOf(stage));
  };
  auto preparing = client->prepare(std::move(stages));
  co_await std::move(preparing);
}

co::Task<void> SystemTunnelService::disconnect() {
  auto client = client_;
  co_await client->disconnect();
}

co::Task<void> SystemTunnelService::removeProfiles(const halcyra::Uuid& siteID) {
  auto client = client_;
  co_await client->removeProfiles(siteID);
}

co::Task<std::string> SystemTunnelService::connectionReport() {
  auto client = client_;
  co_return co_await client->connectionReport();
}

}  // namespace tovel
