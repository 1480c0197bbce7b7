#pragma once

// The application's one controller of the tunnel provider and of the shops' VPN
// profiles. Used on the main loop only; every asynchronous operation is a task of the
// runtime and sleeps, waits and deadlines on the injected clock.
//
// A progress callback or any other object with a destructor that is passed to an
// operation is named in a statement of its own before the co_await (see Task.h):
//
//   ConnectionProgress progress = [&](NativeConnectionStage stage) { busy = rawValue(stage); };
//   co_await client.connect(profile, progress);

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/KeyStore/SecretStore.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupReport.h"
#include "TovelMac/SystemTunnelClient/NativeTunnelState.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalPathSelection.h"
#include "TovelMac/SystemTunnelClient/Platform/ExtensionState.h"
#include "TovelMac/SystemTunnelClient/Platform/NativeConnectionStage.h"
#include "TovelMac/SystemTunnelClient/Platform/TunnelPlatform.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

class SystemTunnelClient final {
 public:
  struct Services {
    std::shared_ptr<TunnelPlatform> platform;
    // Waits, pauses and deadlines (continuous), and the Unix time of profile checks.
    co::Clock* clock = nullptr;
    // Where the shops' device keys are kept; the start key is sealed from there.
    std::shared_ptr<SecretStore> secrets;
  };

  // Provider messages: their time-outs and the longest replies read.
  static constexpr double stateTimeout = 5.0;
  static constexpr double diagnosticsTimeout = 2.0;
  static constexpr double acknowledgeStopTimeout = 2.0;
  static constexpr double keyChallengeTimeout = 1.0;
  static constexpr double keyEnvelopeTimeout = 5.0;
  static constexpr std::size_t maximumStateReply = 16384;
  static constexpr std::size_t maximumDiagnosticsReply = 4096;
  static constexpr std::size_t maximumAcknowledgeReply = 4096;
  static constexpr std::size_t maximumEnvelopeReply = 4096;

  static constexpr std::chrono::seconds keyChallengeWindow{15};
  static constexpr std::chrono::milliseconds keyChallengePause{200};
  static constexpr std::chrono::seconds connectedWait{30};
  static constexpr std::chrono::milliseconds pollInterval{100};
  static constexpr std::chrono::seconds settleDeadline{30};

  explicit SystemTunnelClient(Services services);
  SystemTunnelClient(const SystemTunnelClient&) = delete;
  SystemTunnelClient& operator=(const SystemTunnelClient&) = delete;

  // The bundle identifier + ".tunnel", or the application identifier prefix + ".tunnel"
  // when the bundle has none.
  const std::string& providerID() const { return providerID_; }

  // The trusted-installation test of this build, asked anew on every call.
  bool isSignedBuild() const;

  // Component states and activation of the tunnel provider.
  co::Task<std::vector<ExtensionState>> componentStates();
  co::Task<void> activate(ConnectionProgress progress);

  // The saved profiles whose provider is this client's, in the platform's order.
  co::Task<std::vector<std::shared_ptr<VpnManager>>> loadManagers();
  // Whether the profile's stored tunnel profile belongs to that shop.
  bool storedProfileMatches(VpnManager& manager, const halcyra::Uuid& siteID) const;

  // Connects the shop of a validated profile: returns once the tunnel is connected.
  co::Task<void> connect(TunnelProfile profile, ConnectionProgress progress);
  co::Task<void> connectAttempt(TunnelProfile profile, ConnectionProgress progress);

  // Activates the provider and stops and settles every earlier tunnel of it.
  co::Task<void> prepare(ConnectionProgress progress);
  co::Task<void> stopPreviousSessions();

  // Sends one message and waits for its reply at most `timeout` seconds;
  // staleObservation for no reply, a reply without data or a refused send; the refusal
  // itself is kept in `refusal` when one is given.
  co::Task<halcyra::Bytes> providerMessage(VpnConnection& session, halcyra::Bytes message, double timeout,
                                           std::exception_ptr* refusal = nullptr);

  // The running tunnel's state, checked against the profile the client started.
  co::Task<NativeTunnelState> state();
  // The reportable members of a session's "state" reply.
  co::Task<nlohmann::json> publicTunnelStats(VpnConnection& session);
  // {"domain", "code"} and, when the error has any, "underlyingErrors" (at most three).
  static nlohmann::json errorReport(const std::exception& error);
  static nlohmann::json errorReport(std::exception_ptr error);

  // Waits until the manager's tunnel is down and its cleanup confirmed (at most 30 s).
  co::Task<void> settle(std::shared_ptr<VpnManager> manager);
  // Stops the active tunnel, or every tunnel of the provider when none is active.
  co::Task<void> disconnect();
  // Stops, settles and deletes every saved profile of one shop.
  co::Task<void> removeProfiles(halcyra::Uuid siteID);

  // The support report: pretty-printed JSON with sorted keys. Never fails.
  co::Task<std::string> connectionReport();

  // Fields the application model writes and the report reads.
  void recordServiceError(const std::exception& error);
  void recordServiceError(std::exception_ptr error);
  void setLocalPathSelection(std::optional<LocalPathSelection> selection) { localPathSelection_ = std::move(selection); }
  const std::optional<LocalPathSelection>& localPathSelection() const { return localPathSelection_; }

  const std::shared_ptr<VpnManager>& active() const { return active_; }
  const std::optional<TunnelProfile>& profile() const { return profile_; }
  const halcyra::Uuid& generation() const { return generation_; }
  const std::optional<ConnectionErrorCode>& lastStartError() const { return lastStartError_; }
  const std::optional<ConnectionErrorCode>& lastCleanupError() const { return lastCleanupError_; }
  const std::optional<ConnectionErrorCode>& lastServiceError() const { return lastServiceError_; }
  const std::optional<ConnectionErrorCode>& lastPreparationError() const { return lastPreparationError_; }
  const std::optional<nlohmann::json>& lastTunnelBeforeStop() const { return lastTunnelBeforeStop_; }

 private:
  co::Clock& clock() const { return *services_.clock; }
  // Cancellation first, then the attempt's token: staleObservation once another took over.
  co::Task<void> check(halcyra::Uuid token);
  // Steps 20 to 33 of an attempt, whose failures take the failure path.
  co::Task<void> startAndHandOver(std::shared_ptr<VpnManager> manager, TunnelProfile profile, halcyra::Uuid token,
                                  ConnectionProgress progress);
  co::Task<halcyra::Bytes> exchangeStartKey(VpnConnection& session, const TunnelProfile& profile, halcyra::Uuid token,
                                            ConnectionProgress& progress);
  co::Task<void> waitUntilConnected(VpnConnection& session, halcyra::Uuid token, ConnectionProgress& progress);
  // The order in which a sweep visits the saved profiles: those whose tunnel still runs
  // first, then those that are down, each in the loaded order. Two shops may share a
  // destination, and the route check of a tunnel that is down would see the route of
  // one still running.
  static std::vector<std::shared_ptr<VpnManager>> runningFirst(std::vector<std::shared_ptr<VpnManager>> managers);
  // Stops the manager's tunnel unless it is down, settles it and records the outcome.
  co::Task<void> stopAndSettle(std::shared_ptr<VpnManager> manager);
  // settle() with its outcome recorded in lastCleanupError.
  co::Task<void> settleRecorded(std::shared_ptr<VpnManager> manager);
  co::Task<void> acknowledgeStop(VpnConnection& session, halcyra::Uuid attempt);
  // The provider's report, none when it gave none; a send the platform refused (the
  // provider is not there at all) is kept in `refusal`.
  co::Task<std::optional<TunnelStartupReport>> startupReport(VpnConnection& session, std::exception_ptr& refusal);
  co::Task<nlohmann::json> profileReport(std::shared_ptr<VpnManager> manager);

  Services services_;
  std::string providerID_;
  std::shared_ptr<VpnManager> active_;
  std::optional<TunnelProfile> profile_;
  halcyra::Uuid generation_;
  std::optional<ConnectionErrorCode> lastStartError_;
  std::optional<ConnectionErrorCode> lastCleanupError_;
  std::optional<ConnectionErrorCode> lastServiceError_;
  std::optional<ConnectionErrorCode> lastPreparationError_;
  std::optional<nlohmann::json> lastTunnelBeforeStop_;
  std::optional<LocalPathSelection> localPathSelection_;
};

}  // namespace tovel
