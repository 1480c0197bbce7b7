/*
 * Readies the system for a connection by activating the tunnel component, then stopping and
 * settling the saved tunnels.
 */
#include <utility>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {

co::Task<void> SystemTunnelClient::prepare(ConnectionProgress progress) {
  lastPreparationError_.reset();
  if (!progress) progress = [](NativeConnectionStage) {};
  try {
    auto activation = activate(progress);
    co_await std::move(activation);
    co_await co::checkCancelled();
    progress(NativeConnectionStage::stoppingPrevious);
    co_await stopPreviousSessions();
    co_await co::checkCancelled();
  } catch (const std::exception& error) {
    lastPreparationError_ = ConnectionErrorCode::from(error);
    throw;
  }
}

co::Task<void> SystemTunnelClient::stopPreviousSessions() {
  if (!isSignedBuild()) throw TovelError(TovelError::keyUnavailable);
  // Renewed before the first wait, so a connect still under way finds itself stale.
  generation_ = halcyra::Uuid::random();
  const auto managers = runningFirst(co_await loadManagers());
  // No cancellation check between profiles: only the settles' waits notice it.
  for (const auto& manager : managers) co_await stopAndSettle(manager);
  // Reached only when every settle succeeded; after a throw the client keeps its active tunnel and
  // profile.
  active_.reset();
  profile_.reset();
}

}  // namespace tovel
