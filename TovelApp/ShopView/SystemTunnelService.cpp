/*
 * Passes the model's tunnel calls on to one shared client, and turns the client's connection
 * stages into the text and approval flag that the model shows. Each coroutine copies the shared
 * pointer into its own frame before it awaits, so the client stays alive until that call ends even
 * if this service is destroyed meanwhile. setLocalPathSelection and recordServiceError do not
 * suspend and use the member directly.
 */
#include "TovelApp/ShopView/SystemTunnelService.h"

namespace tovel {

TunnelStage SystemTunnelService::stageOf(NativeConnectionStage stage) {
  return TunnelStage{std::string(rawValue(stage)), stage == NativeConnectionStage::needsApproval};
}

namespace {

ConnectionProgress nativeStages(ModelTunnel::Progress progress) {
  // The closure owns the model's callback, so a stage reported after the caller has returned still
  // reaches it. needsApproval arrives with the flag true, checkingShop with it false.
  return [progress = std::move(progress)](NativeConnectionStage stage) { progress(SystemTunnelService::stageOf(stage)); };
}

}  // namespace

co::Task<void> SystemTunnelService::prepare(Progress progress) {
  auto client = client_;
  auto preparing = client->prepare(nativeStages(std::move(progress)));
  co_await std::move(preparing);
}

co::Task<void> SystemTunnelService::connect(TunnelProfile profile, Progress progress) {
  auto client = client_;
  auto connecting = client->connect(std::move(profile), nativeStages(std::move(progress)));
  co_await std::move(connecting);
}

co::Task<NativeTunnelState> SystemTunnelService::state() {
  auto client = client_;
  co_return co_await client->state();
}

LocalNetworkObservation SystemTunnelService::observe(const TunnelProfile& profile) {
  return LocalNetworkObservation::observe(profile);
}

void SystemTunnelService::setLocalPathSelection(LocalPathSelection selection) {
  client_->setLocalPathSelection(std::move(selection));
}

void SystemTunnelService::recordServiceError(std::exception_ptr error) { client_->recordServiceError(std::move(error)); }

co::Task<void> SystemTunnelService::disconnect() {
  auto client = client_;
  co_await client->disconnect();
}

co::Task<void> SystemTunnelService::removeProfiles(halcyra::Uuid siteID) {
  auto client = client_;
  co_await client->removeProfiles(siteID);
}

co::Task<std::string> SystemTunnelService::connectionReport() {
  auto client = client_;
  co_return co_await client->connectionReport();
}

}  // namespace tovel
