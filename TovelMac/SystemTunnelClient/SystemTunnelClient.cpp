/*
 * Holds the parts of the client that its other operations build on: the provider's identifier, the
 * filter for its own saved profiles, error recording, and the token check of a running attempt.
 * The constructor derives the identifier once, and loading, activation and component queries all
 * use it. An attempt keeps a copy of generation_ and passes it to check(), so replacing
 * generation_ elsewhere makes that attempt give up.
 */
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

#include <stdexcept>
#include <utility>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"

namespace tovel {

SystemTunnelClient::SystemTunnelClient(Services services)
    : services_(std::move(services)), generation_(halcyra::Uuid::random()) {
  // Only the platform and the clock are required here; a client without secrets can still be
  // built.
  if (!services_.platform || services_.clock == nullptr) {
    throw std::invalid_argument("a tunnel client needs a platform and a clock");
  }
  providerID_ = services_.platform->bundleIdentifier().value_or(std::string(applicationIdentifierPrefix)) + ".tunnel";
}

bool SystemTunnelClient::isSignedBuild() const { return services_.platform->isSignedBuild(); }

void SystemTunnelClient::recordServiceError(const std::exception& error) {
  lastServiceError_ = ConnectionErrorCode::from(error);
}

void SystemTunnelClient::recordServiceError(std::exception_ptr error) {
  lastServiceError_ = ConnectionErrorCode::from(std::move(error));
}

co::Task<void> SystemTunnelClient::check(halcyra::Uuid token) {
  // Cancellation is tested first, so a cancelled attempt ends as cancelled even if its token is
  // stale too.
  co_await co::checkCancelled();
  if (generation_ != token) throw TovelError(TovelError::staleObservation);
}

co::Task<std::vector<ExtensionState>> SystemTunnelClient::componentStates() {
  auto states = services_.platform->componentStates(providerID_);
  co_return co_await std::move(states);
}

co::Task<void> SystemTunnelClient::activate(ConnectionProgress progress) {
  if (!isSignedBuild()) throw TovelError(TovelError::keyUnavailable);
  auto activation = services_.platform->activate(providerID_, std::move(progress));
  co_await std::move(activation);
}

co::Task<std::vector<std::shared_ptr<VpnManager>>> SystemTunnelClient::loadManagers() {
  auto all = co_await services_.platform->loadAllFromPreferences();
  std::vector<std::shared_ptr<VpnManager>> own;
  for (auto& manager : all) {
    const auto& protocol = manager->profile().protocol;
    // Profiles without a protocol, or with another provider's identifier, are dropped, so sweeps
    // and removals cannot stop foreign tunnels.
    if (protocol && protocol->providerBundleIdentifier == providerID_) own.push_back(std::move(manager));
  }
  co_return own;
}

bool SystemTunnelClient::storedProfileMatches(VpnManager& manager, const halcyra::Uuid& siteID) const {
  const auto stored = ShopVpnProfile::storedTunnelProfile(manager.profile());
  // A profile that cannot be decoded matches no shop.
  return stored && stored->site().trust.siteID == siteID;
}

}  // namespace tovel
