/*
 * Confirms that a stopped tunnel is really gone before the client forgets it or deletes its
 * profile. Settling first waits for the connection to go down, then polls the platform's route
 * check and the provider's own report until they decide or the shared deadline passes.
 * disconnect() and removeProfiles() request the stop, then settle through settleRecorded(), which
 * leaves the outcome in lastCleanupError_. A failed settle throws through them, so the active
 * tunnel, or the saved profile being removed, stays for another try.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/ProviderMessages.h"
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {
co::Task<std::optional<TunnelStartupReport>> SystemTunnelClient::startupReport(VpnConnection& session,
                                                                               std::exception_ptr& refusal) {
  // Any failure here is simply no report.
  try {
    const halcyra::Bytes reply = co_await providerMessage(
        session, halcyra::toBytes(ProviderMessages::diagnostics), diagnosticsTimeout, &refusal);
    // An oversized reply is not parsed and falls through to no report: 4096 bytes are still read,
    // 4097 are not.
    if (reply.size() <= maximumDiagnosticsReply) co_return TunnelStartupReport::fromJson(parseJson(reply));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

co::Task<void> SystemTunnelClient::acknowledgeStop(VpnConnection& session, halcyra::Uuid attempt) {
  const halcyra::Bytes reply =
      co_await providerMessage(session, ProviderMessages::acknowledgeStop(attempt), acknowledgeStopTimeout);
  // Longer than any acknowledgement: handled like a message that failed.
  if (reply.size() > maximumAcknowledgeReply) throw TovelError(TovelError::staleObservation);
  if (!ProviderMessages::accepted(reply)) throw TovelError(TovelError::cleanupRequired);
}

co::Task<void> SystemTunnelClient::settle(std::shared_ptr<VpnManager> manager) {
  // One deadline covers both waits: a connection that needs 20 s to go down leaves 10 s for the
  // polling below.
  const co::Duration deadline = clock().continuousNow() + settleDeadline;
  VpnConnection& connection = manager->connection();

  while (!isDown(connection.status())) {
    if (clock().continuousNow() >= deadline) throw TovelError(TovelError::cleanupRequired);
    co_await clock().sleepFor(pollInterval);
  }

  const auto stored = ShopVpnProfile::storedTunnelProfile(manager->profile());
  if (!stored) throw TovelError(TovelError::cleanupRequired);
  // A missing version compares unequal, so it counts as an older lifecycle.
  const bool lifecycle2 =
      ShopVpnProfile::configurationInteger(manager->profile(), "lifecycleVersion") == ShopVpnProfile::lifecycleVersion;

  for (;;) {
    bool routesCleared = false;
    try {
      routesCleared = services_.platform->routesCleared(stored->site());
    } catch (const std::exception&) {
      // A check that cannot tell has not passed.
    }
    std::optional<TunnelStartupReport> report;
    std::exception_ptr refusal;
    // Without a provider session there is neither report nor refusal, so a current-lifecycle
    // tunnel is polled until the deadline.
    if (connection.isProviderSession()) report = co_await startupReport(connection, refusal);
    if (refusal) {
      // No provider process is there to report, so none can come by the deadline. Without
      // it no tunnel of it runs either: the route check alone decides, at once.
      if (routesCleared) co_return;
      std::rethrow_exception(refusal);
    }

    if (report) {
      // A reported cleanup failure ends the settle at once, even while routes remain.
      if (report->cleanupFailure) throw TovelError(TovelError::cleanupRequired);
      if (routesCleared && isSettled(report->stage)) {
        // With the engine stopped and an attempt named, the acknowledgement decides and the
        // report's own routesCleared is not consulted. With no attempt, or no word on the engine,
        // that field decides instead.
        if (report->engineStopped == true && report->attempt && connection.isProviderSession()) {
          co_await acknowledgeStop(connection, *report->attempt);
          co_return;
        }
        if (report->engineStopped != false) {
          if (report->routesCleared) co_return;
          throw TovelError(TovelError::cleanupRequired);
        }
        // The engine is still stopping: wait.
      }
    } else if (routesCleared && !lifecycle2) {
      // A tunnel of an older lifecycle gives no report; the route check suffices.
      co_return;
    }

    // Checked after the round, so the routes and the report are examined at least once however
    // long the first wait took.
    if (clock().continuousNow() >= deadline) throw TovelError(TovelError::cleanupRequired);
    co_await clock().sleepFor(pollInterval);
  }
}

co::Task<void> SystemTunnelClient::settleRecorded(std::shared_ptr<VpnManager> manager) {
  try {
    co_await settle(std::move(manager));
  } catch (const std::exception& error) {
    lastCleanupError_ = ConnectionErrorCode::from(error);
    throw;
  }
  lastCleanupError_.reset();
}

std::vector<std::shared_ptr<VpnManager>> SystemTunnelClient::runningFirst(
    std::vector<std::shared_ptr<VpnManager>> managers) {
  // For example, A down, B connected and C disconnecting are visited as B, C, A.
  std::stable_partition(managers.begin(), managers.end(),
                        [](const auto& manager) { return !isDown(manager->connection().status()); });
  return managers;
}

co::Task<void> SystemTunnelClient::stopAndSettle(std::shared_ptr<VpnManager> manager) {
  if (!isDown(manager->connection().status())) manager->connection().stopTunnel();
  co_await settleRecorded(std::move(manager));
}

co::Task<void> SystemTunnelClient::disconnect() {
  // Renewed before the first suspension, so an attempt still holding the old token fails at its
  // next check().
  generation_ = halcyra::Uuid::random();

  if (const std::shared_ptr<VpnManager> manager = active_; manager) {
    VpnConnection& connection = manager->connection();
    if (connection.isProviderSession() && connection.status() == VpnStatus::connected) {
      try {
        // Read before the stop, while the provider can still answer; a failed read also drops any
        // earlier statistics.
        lastTunnelBeforeStop_ = co_await publicTunnelStats(connection);
      } catch (const std::exception&) {
        lastTunnelBeforeStop_.reset();
      }
    }
    connection.stopTunnel();
    co_await settleRecorded(manager);
    active_.reset();
    profile_.reset();
    co_return;
  }

  if (isSignedBuild()) {
    const auto managers = runningFirst(co_await loadManagers());
    for (const auto& manager : managers) co_await stopAndSettle(manager);
  }
  active_.reset();
  profile_.reset();
}

co::Task<void> SystemTunnelClient::removeProfiles(halcyra::Uuid siteID) {
  if (!isSignedBuild()) throw TovelError(TovelError::keyUnavailable);
  const auto managers = co_await loadManagers();
  for (const auto& manager : managers) {
    const auto stored = ShopVpnProfile::storedTunnelProfile(manager->profile());
    if (!stored || stored->site().trust.siteID != siteID) continue;
    // Unlike stopAndSettle(), this asks for the stop without looking at the status.
    manager->connection().stopTunnel();
    co_await settleRecorded(manager);
    // Removal comes last because settling reads the site from this profile.
    co_await manager->removeFromPreferences();
  }
}

}  // namespace tovel
