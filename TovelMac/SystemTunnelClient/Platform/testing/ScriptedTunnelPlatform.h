#pragma once

// A tunnel platform for tests, on the fake clock. Its connections behave like a
// well-behaved tunnel provider by default: a start begins a real start-up state
// machine (TunnelStartup) for the saved profile, "key-challenge" answers with its
// offer, "key-envelope" opens the sealed key, "state", "diagnostics" and
// "acknowledge-stop" answer from that state machine and the started profile, and the
// status moves connecting -> connected -> disconnecting -> disconnected. Tests change
// any of it: status sequences with their delays, replies per command, refusals and
// errors, and record what the client did.
//
//   co::FakeClock clock(context);
//   auto platform = std::make_shared<ScriptedTunnelPlatform>(clock, context);
//   auto& earlier = platform->addSavedProfile(otherShopProfile, "B");  // a saved profile
//   earlier.scripted().setStatus(VpnStatus::connected);
//   platform->replies = [](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
//     if (message.command == "key-envelope") return ScriptedReply::text(R"({"accepted":"true"})");
//     return std::nullopt;                               // the provider's own answer
//   };

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartup.h"
#include "TovelMac/SystemTunnelClient/Platform/TunnelPlatform.h"

namespace tovel::testsupport {

// One message as the scripted provider received it.
struct ScriptedMessage {
  std::string connection;  // the label of its connection
  std::string command;     // the body's "command", empty when it has none
  halcyra::Bytes body;
  nlohmann::json json;     // the parsed body, null when it is no JSON
};

// What the provider answers to one message.
struct ScriptedReply {
  enum class Kind { data, noData, never, refused };
  Kind kind = Kind::never;
  halcyra::Bytes bytes;
  // The reply comes this much virtual time after the send.
  co::Duration delay{};

  static ScriptedReply data(halcyra::Bytes bytes, co::Duration delay = {});
  static ScriptedReply text(std::string_view text, co::Duration delay = {});
  static ScriptedReply noData(co::Duration delay = {});
  static ScriptedReply never();
  static ScriptedReply refused();
};

// A status change some time after an event.
struct StatusStep {
  co::Duration after{};
  VpnStatus status = VpnStatus::disconnected;
};

class ScriptedTunnelPlatform;

class ScriptedConnection final : public VpnConnection {
 public:
  ScriptedConnection(ScriptedTunnelPlatform& platform, std::string label);
  ~ScriptedConnection() override;

  VpnStatus status() const override { return status_; }
  bool isProviderSession() const override { return providerSession; }
  co::Task<void> startTunnel(TunnelStartOptions options) override;
  void stopTunnel() override;
  void sendProviderMessage(const halcyra::Bytes& message, ProviderReply reply) override;
  co::Task<std::optional<PlatformError>> lastDisconnectError() override;

  // Sets the status now, dropping status steps still to come.
  void setStatus(VpnStatus status);
  // Plays the steps, each `after` the previous one; replaces steps still to come.
  void playStatus(std::vector<StatusStep> steps);

  const std::string label;
  bool providerSession = true;
  // Thrown by startTunnel, which then starts nothing.
  std::optional<PlatformError> startRefusal;
  // Thrown by every send.
  std::optional<PlatformError> sendRefusal;
  // Reported as the last disconnect error; a start-up that fails sets it too.
  std::optional<PlatformError> disconnectError;
  // After a start: the status steps (default: connecting at once).
  std::vector<StatusStep> onStart{{co::Duration{}, VpnStatus::connecting}};
  // After the start key was accepted: the start-up finishes and these steps play
  // (default: connected at once).
  std::vector<StatusStep> onKeyAccepted{{co::Duration{}, VpnStatus::connected}};
  // After a stop of a running tunnel (default: disconnecting at once, disconnected
  // 300 ms later, when the engine's stop is reported with `engineStopError`).
  std::vector<StatusStep> onStop{{co::Duration{}, VpnStatus::disconnecting},
                                 {std::chrono::milliseconds(300), VpnStatus::disconnected}};
  std::exception_ptr engineStopError;
  // The "state" reply's transport word; none leaves the member out.
  std::optional<std::string> transportState = "udp";
  std::int64_t receivedBytes = 0;
  std::int64_t sentBytes = 0;

  // What the client did on this connection.
  std::vector<TunnelStartOptions> starts;
  int stops = 0;
  std::vector<ScriptedMessage> messages;

  // The provider's own state machine, a fresh one per connection.
  TunnelStartup& startup() { return *startup_; }
  // The profile of the last start, none before.
  const std::optional<TunnelProfile>& startedProfile() const { return startedProfile_; }

  // The default provider's answer to a message.
  ScriptedReply providerReply(const ScriptedMessage& message);

 private:
  void startNow(const TunnelStartOptions& options);
  void deliver(ProviderReply reply, ScriptedReply scripted);

  ScriptedTunnelPlatform& platform_;
  VpnStatus status_ = VpnStatus::disconnected;
  std::unique_ptr<TunnelStartup> startup_;
  std::optional<TunnelProfile> startedProfile_;
  bool running_ = false;  // begun and not yet down
  std::vector<std::unique_ptr<co::Timer>> pending_;  // status steps still to come
  std::vector<std::unique_ptr<co::Timer>> replies_;  // delayed replies
};

class ScriptedManager final : public VpnManager {
 public:
  ScriptedManager(ScriptedTunnelPlatform& platform, std::string label, VpnProfile profile, bool saved);

  VpnProfile& profile() override { return profile_; }
  VpnConnection& connection() override { return *connection_; }
  co::Task<void> saveToPreferences() override;
  co::Task<void> loadFromPreferences() override;
  co::Task<void> removeFromPreferences() override;

  ScriptedConnection& scripted() { return *connection_; }
  // What the preferences hold for this profile; none until saved and after removal.
  const std::optional<VpnProfile>& savedProfile() const { return saved_; }

  const std::string label;
  std::optional<PlatformError> saveError;
  std::optional<PlatformError> loadError;
  std::optional<PlatformError> removeError;

 private:
  friend class ScriptedTunnelPlatform;
  friend class ScriptedConnection;
  ScriptedTunnelPlatform& platform_;
  VpnProfile profile_;
  std::optional<VpnProfile> saved_;
  std::shared_ptr<ScriptedConnection> connection_;
};

class ScriptedTunnelPlatform final : public TunnelPlatform {
 public:
  // Replies and status steps run on `context`, timed by `clock`.
  ScriptedTunnelPlatform(co::FakeClock& clock, GMainContext* context);
  ~ScriptedTunnelPlatform() override;

  std::optional<std::string> bundleIdentifier() const override { return bundleIdentifierValue; }
  std::optional<std::string> bundleVersion() const override { return bundleVersionValue; }
  bool isSignedBuild() const override { return signedBuild; }
  co::Task<std::vector<std::shared_ptr<VpnManager>>> loadAllFromPreferences() override;
  std::vector<std::string> skippedProfiles() const override { return skipped; }
  std::shared_ptr<VpnManager> makeManager() override;
  co::Task<std::vector<ExtensionState>> componentStates(const std::string& providerID) override;
  co::Task<void> activate(const std::string& providerID, ConnectionProgress progress) override;
  bool routesCleared(const PairedSite& site) override;

  // A saved profile with these settings.
  ScriptedManager& addSavedProfile(VpnProfile profile, std::string label);
  // A saved profile of this provider for the tunnel profile, written as a connect writes it.
  ScriptedManager& addSavedProfile(const TunnelProfile& tunnel, std::string label);
  // Every manager made so far (saved or not), in the order made.
  const std::vector<std::shared_ptr<ScriptedManager>>& managers() const { return managers_; }
  // The first manager whose saved tunnel profile is that shop's; null when none.
  ScriptedManager* managerOf(const halcyra::Uuid& siteID) const;

  // The settings a connect writes for a tunnel profile of `providerID`.
  static VpnProfile profileSettings(const TunnelProfile& tunnel, const std::string& providerID);

  std::optional<std::string> bundleIdentifierValue = "com.halcyra.tovel";
  std::optional<std::string> bundleVersionValue = "1";
  bool signedBuild = true;

  std::optional<PlatformError> loadAllError;
  // The profile files every load passes over.
  std::vector<std::string> skipped;
  // The installed states; by default this provider's, enabled.
  std::optional<std::vector<ExtensionState>> installedStates;
  std::exception_ptr componentStatesError;
  // Activation: reports needsApproval when asked to, takes this long, then ends with the error if any.
  bool activationNeedsApproval = false;
  co::Duration activationTime{};
  std::exception_ptr activationError;
  int activations = 0;
  // The kernel's route check; by default cleared.
  std::function<bool(const PairedSite&)> routeCheck;
  // Consulted first for every message; none leaves the answer to the provider.
  std::function<std::optional<ScriptedReply>(const ScriptedMessage&)> replies;

  // "load", "save <label>", "reload <label>", "remove <label>", "start <label>",
  // "stop <label>", "<command> <label>", "activate", "states", in order.
  std::vector<std::string> events;

  co::FakeClock& clock() { return clock_; }
  GMainContext* context() const { return context_; }
  std::shared_ptr<TunnelClock> tunnelClock() const { return tunnelClock_; }

 private:
  friend class ScriptedConnection;
  friend class ScriptedManager;
  co::FakeClock& clock_;
  GMainContext* context_;
  std::shared_ptr<TunnelClock> tunnelClock_;
  int made_ = 0;
  std::vector<std::shared_ptr<ScriptedManager>> managers_;
};

}  // namespace tovel::testsupport
