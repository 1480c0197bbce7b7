/*
 * Keeps VPN preferences, tunnel connections and component activation in memory and runs them on a
 * fake clock. A manager holds editable settings beside the saved copy, and a start reads the saved
 * copy of the manager that owns the connection, so a save has to come first. The start feeds a
 * TunnelStartup; provider messages then drive it, and its callbacks play the status steps that
 * clients see. Managers and connections log to the platform's shared event list through plain
 * references, so the platform must outlive them.
 */
#include "TovelMac/SystemTunnelClient/Platform/testing/ScriptedTunnelPlatform.h"

#include <mutex>
#include <utility>

#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"
#include "common/Base64.h"

namespace tovel::testsupport {
namespace {

// The provider's clock on the same virtual time as the client's.
class VirtualTunnelClock final : public TunnelClock {
 public:
  explicit VirtualTunnelClock(co::Clock& clock) : clock_(clock) {}

  Instant monotonicNow() const override {
    return Instant(std::chrono::duration_cast<Duration>(clock_.monotonicNow()));
  }
  std::int64_t unixNow() const override { return clock_.unixSeconds(); }
  // The deadline's time since epoch is handed over as a monotonic time, which fits because
  // monotonicNow above builds its instants from that same clock.
  void callAt(Instant deadline, std::function<void()> callback) override {
    auto timer = clock_.startBackgroundTimer(co::ClockKind::monotonic, deadline.time_since_epoch(), std::move(callback));
    // Only the list needs the lock. The timer is started before it is taken, so starting one never
    // happens under the mutex.
    std::lock_guard lock(mutex_);
    timers_.push_back(std::move(timer));
  }

 private:
  co::Clock& clock_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<co::Timer>> timers_;
};

PlatformError vpnError(std::int64_t code) { return PlatformError("NEVPNErrorDomain", code); }

// Keeps only the domain and code of the error, whatever exception type the start-up raised.
PlatformError asPlatformError(std::exception_ptr error) {
  const auto code = ConnectionErrorCode::from(std::move(error));
  return PlatformError(code.domain, code.code);
}

halcyra::Bytes jsonBytes(const nlohmann::json& value) { return encodeJsonBytes(value); }

}  // namespace

ScriptedReply ScriptedReply::data(halcyra::Bytes bytes, co::Duration delay) {
  ScriptedReply reply;
  reply.kind = Kind::data;
  reply.bytes = std::move(bytes);
  reply.delay = delay;
  return reply;
}
// The text is not checked to be JSON, so a test can also answer with a malformed body.
ScriptedReply ScriptedReply::text(std::string_view text, co::Duration delay) {
  return data(halcyra::toBytes(text), delay);
}
// The client's callback does run, with no bytes; with never() it does not run at all.
ScriptedReply ScriptedReply::noData(co::Duration delay) {
  ScriptedReply reply;
  reply.kind = Kind::noData;
  reply.delay = delay;
  return reply;
}
// Relies on the default kind, so a default-constructed reply also means silence.
ScriptedReply ScriptedReply::never() { return ScriptedReply(); }
ScriptedReply ScriptedReply::refused() {
  ScriptedReply reply;
  reply.kind = Kind::refused;
  return reply;
}

// ---- connection

ScriptedConnection::ScriptedConnection(ScriptedTunnelPlatform& platform, std::string name)
    : label(std::move(name)),
      platform_(platform),
      startup_(std::make_unique<TunnelStartup>(TunnelStartup::longestKeyWait, platform.tunnelClock())) {}

ScriptedConnection::~ScriptedConnection() = default;

// Touches neither running_ nor startup_: forcing a tunnel down this way reports no stop to the
// start-up, and forcing it to connected leaves it without a started profile.
void ScriptedConnection::setStatus(VpnStatus status) {
  pending_.clear();
  status_ = status;
}

// Delays add up from now. With the default onStop played at time t, disconnecting is applied
// inside this call and disconnected gets a timer for t + 300 ms.
void ScriptedConnection::playStatus(std::vector<StatusStep> steps) {
  pending_.clear();
  co::Duration at = platform_.clock_.continuousNow();
  for (const auto& step : steps) {
    at += step.after;
    const VpnStatus status = step.status;
    auto apply = [this, status] {
      // A tunnel that goes down, asked to or not, ends with the engine's stop result.
      if (running_ && isDown(status)) {
        // Cleared first, so a further down step in the same script does not report the stop again.
        // startedProfile_ is set whenever running_ is true.
        running_ = false;
        startup_->beginStop(startedProfile_->attempt());
        startup_->stopped(startedProfile_->attempt(), engineStopError);
      }
      status_ = status;
    };
    // A step already due takes effect before playStatus returns, without a turn of the main loop.
    if (at <= platform_.clock_.continuousNow()) {
      apply();
    } else {
      pending_.push_back(platform_.clock_.startTimer(platform_.context_, co::ClockKind::continuous, at, apply));
    }
  }
}

co::Task<void> ScriptedConnection::startTunnel(TunnelStartOptions options) {
  startNow(options);
  co_return;
}

// The event is logged before any refusal, but starts grows only after it. A start refused by
// startRefusal therefore shows in events and not in starts, while one without a saved profile
// shows in both.
void ScriptedConnection::startNow(const TunnelStartOptions& options) {
  platform_.events.push_back("start " + label);
  if (startRefusal) throw *startRefusal;
  starts.push_back(options);

  std::optional<TunnelProfile> profile;
  for (const auto& manager : platform_.managers_) {
    // Reads saved_ and not profile_, so edits that were never saved do not affect the start.
    if (manager->connection_.get() == this && manager->saved_) profile = ShopVpnProfile::storedTunnelProfile(*manager->saved_);
  }
  // Covers settings never saved, removed since, or not readable as a tunnel profile.
  if (!profile) throw vpnError(1);
  startedProfile_ = profile;
  // Reset for a restart: if begin throws below, the disconnected step must not report a stop for
  // an attempt that never began.
  running_ = false;

  try {
    const halcyra::Uuid attempt = profile->attempt();
    startup_->begin(
        *profile,
        [this, attempt](TunnelStartupRequest) {
          // The stages need no real work here, so they are passed through in one go, in this
          // order, and finished with a null error for success.
          startup_->advance(attempt, TunnelStartupStage::applyingSettings);
          startup_->advance(attempt, TunnelStartupStage::startingEngine);
          startup_->finish(attempt, nullptr);
        },
        [this](std::exception_ptr error) {
          if (!error) {
            playStatus(onKeyAccepted);
            return;
          }
          // Set before the status changes, so a client that sees the tunnel down can already read
          // the reason.
          disconnectError = asPlatformError(error);
          playStatus({{co::Duration{}, VpnStatus::disconnected}});
        });
  } catch (...) {
    // The provider refused to begin: the start fails like a tunnel that went down.
    disconnectError = asPlatformError(std::current_exception());
    // Both steps have no delay, so the status is already disconnected when the start returns. The
    // start itself does not throw; the failure shows in the status and in lastDisconnectError.
    playStatus({{co::Duration{}, VpnStatus::connecting}, {co::Duration{}, VpnStatus::disconnected}});
    return;
  }
  // Set before the steps play, so an onStart script that takes the tunnel down still reports the
  // stop.
  running_ = true;
  playStatus(onStart);
}

// Counts every request, but on a tunnel that is already down it ends there and plays no onStop
// steps.
void ScriptedConnection::stopTunnel() {
  platform_.events.push_back("stop " + label);
  ++stops;
  if (isDown(status_)) return;
  // Only announces the stop; the engine's result follows when a down step from onStop is applied.
  if (running_) startup_->beginStop(startedProfile_->attempt());
  playStatus(onStop);
}

// Records the message before anything can refuse it, so refused sends still appear in messages and
// events. A body that is no JSON keeps an empty command: on connection "A" its event is " A", with
// the leading space.
void ScriptedConnection::sendProviderMessage(const halcyra::Bytes& message, ProviderReply reply) {
  ScriptedMessage received;
  received.connection = label;
  received.body = message;
  try {
    received.json = parseJson(message);
    if (received.json.is_object() && received.json.contains("command") && received.json["command"].is_string()) {
      received.command = received.json["command"].get<std::string>();
    }
  } catch (const std::exception&) {
    received.json = nullptr;
  }
  messages.push_back(received);
  platform_.events.push_back(received.command + " " + label);
  if (sendRefusal) throw *sendRefusal;

  std::optional<ScriptedReply> scripted;
  if (platform_.replies) scripted = platform_.replies(received);
  // The provider's answer is worked out only when the script gives none. A scripted "key-envelope"
  // reply thus never passes the key to the start-up, which stays where it was.
  if (!scripted) scripted = providerReply(received);
  // This refusal is thrown from the send itself; the reply callback is not called.
  if (scripted->kind == ScriptedReply::Kind::refused) throw vpnError(2);
  deliver(std::move(reply), std::move(*scripted));
}

void ScriptedConnection::deliver(ProviderReply reply, ScriptedReply scripted) {
  // The callback is dropped uncalled, which leaves the client to its own time limit.
  if (scripted.kind == ScriptedReply::Kind::never) return;
  std::optional<halcyra::Bytes> bytes;
  if (scripted.kind == ScriptedReply::Kind::data) bytes = std::move(scripted.bytes);
  auto answer = [reply = std::move(reply), bytes = std::move(bytes)] { reply(bytes); };
  if (scripted.delay <= co::Duration{}) {
    // Replies come back through the main loop, as from the service's socket.
    co::post(platform_.context_, std::move(answer));
    return;
  }
  // Kept apart from pending_, so a status change does not drop replies still under way.
  replies_.push_back(platform_.clock_.startTimer(platform_.context_, co::ClockKind::continuous,
                                                 platform_.clock_.continuousNow() + scripted.delay, std::move(answer)));
}

// Not a plain lookup: challenge, envelope and stop messages act on startup_, so asking twice can
// change its state. A command that is not empty implies a JSON object, which the member lookups
// below rely on.
ScriptedReply ScriptedConnection::providerReply(const ScriptedMessage& message) {
  const auto& body = message.json;
  if (message.command == "key-challenge") {
    if (!body.contains("binding") || !body["binding"].is_string()) return ScriptedReply::noData();
    const auto offer = startup_->offer(body["binding"].get<std::string>());
    return offer ? ScriptedReply::data(*offer) : ScriptedReply::noData();
  }
  if (message.command == "key-envelope") {
    // A missing member, bad base64 and a key the start-up rejects by throwing all give the same
    // answer, accepted false.
    try {
      const auto envelope = halcyra::base64Decode(body.at("envelope").get<std::string>());
      if (!envelope) throw vpnError(3);
      startup_->accept(*envelope);
      return ScriptedReply::data(jsonBytes({{"accepted", true}}));
    } catch (const std::exception&) {
      return ScriptedReply::data(jsonBytes({{"accepted", false}}));
    }
  }
  if (message.command == "state") {
    // Being connected is not enough: a connection put there by setStatus without a start has no
    // profile to describe.
    if (!startedProfile_ || status_ != VpnStatus::connected) return ScriptedReply::noData();
    const PairedSite& site = startedProfile_->site();
    nlohmann::json state{
        {"version", 2},
        {"siteID", site.trust.siteID.upperText()},
        {"attempt", startedProfile_->attempt().upperText()},
        {"deviceID", site.deviceID.upperText()},
        {"hostPublicKey", site.configuration.hostPublicKey.base64()},
        {"handshake", platform_.clock_.unixSeconds()},
        {"receivedBytes", receivedBytes},
        {"sentBytes", sentBytes},
    };
    // The member is left out, not sent as null, when the site has no member.
    if (site.memberID) state["memberID"] = site.memberID->upperText();
    if (transportState) state["transportState"] = *transportState;
    return ScriptedReply::data(jsonBytes(state));
  }
  // Answered in any status, even before the first start, from whatever the start-up reports then.
  if (message.command == "diagnostics") return ScriptedReply::data(jsonBytes(startup_->report().toJson()));
  if (message.command == "acknowledge-stop") {
    try {
      // The attempt comes from the message, not from startedProfile_, so a wrong one is for the
      // start-up to judge.
      startup_->markRoutesCleared(decodeUuid(body.at("attempt")));
      return ScriptedReply::data(jsonBytes({{"accepted", true}}));
    } catch (const std::exception&) {
      return ScriptedReply::data(jsonBytes({{"accepted", false}}));
    }
  }
  return ScriptedReply::noData();
}

co::Task<std::optional<PlatformError>> ScriptedConnection::lastDisconnectError() { co_return disconnectError; }

// ---- manager

ScriptedManager::ScriptedManager(ScriptedTunnelPlatform& platform, std::string name, VpnProfile settings, bool saved)
    : label(std::move(name)),
      platform_(platform),
      profile_(std::move(settings)),
      connection_(std::make_shared<ScriptedConnection>(platform, label)) {
  // Without this the manager is in the platform's list, but loads pass over it until its first
  // save.
  if (saved) saved_ = profile_;
}

// When saveError is set, the event is logged and the earlier saved copy stays in place.
co::Task<void> ScriptedManager::saveToPreferences() {
  platform_.events.push_back("save " + label);
  if (saveError) throw *saveError;
  saved_ = profile_;
  co_return;
}

// Overwrites unsaved edits with the saved copy, and fails when nothing is saved.
co::Task<void> ScriptedManager::loadFromPreferences() {
  platform_.events.push_back("reload " + label);
  if (loadError) throw *loadError;
  if (!saved_) throw vpnError(1);
  profile_ = *saved_;
  co_return;
}

// Empties only the saved copy. The manager, its connection and a running tunnel's status stay, but
// a new start is refused.
co::Task<void> ScriptedManager::removeFromPreferences() {
  platform_.events.push_back("remove " + label);
  if (removeError) throw *removeError;
  saved_.reset();
  co_return;
}

// ---- platform

ScriptedTunnelPlatform::ScriptedTunnelPlatform(co::FakeClock& clock, GMainContext* context)
    : clock_(clock), context_(context), tunnelClock_(std::make_shared<VirtualTunnelClock>(clock)) {}

ScriptedTunnelPlatform::~ScriptedTunnelPlatform() = default;

// Hands out the same manager objects on every load and resets their settings to the saved copy, so
// unsaved edits made through an earlier pointer are lost.
co::Task<std::vector<std::shared_ptr<VpnManager>>> ScriptedTunnelPlatform::loadAllFromPreferences() {
  events.push_back("load");
  if (loadAllError) throw *loadAllError;
  std::vector<std::shared_ptr<VpnManager>> saved;
  for (const auto& manager : managers_) {
    if (!manager->saved_) continue;
    manager->profile_ = *manager->saved_;
    saved.push_back(manager);
  }
  co_return saved;
}

// Labels count up as "new1", "new2"; profiles added with addSavedProfile do not use up a number.
std::shared_ptr<VpnManager> ScriptedTunnelPlatform::makeManager() {
  auto manager = std::make_shared<ScriptedManager>(*this, "new" + std::to_string(++made_), VpnProfile::make(), false);
  managers_.push_back(manager);
  return manager;
}

co::Task<std::vector<ExtensionState>> ScriptedTunnelPlatform::componentStates(const std::string& providerID) {
  events.push_back("states");
  if (componentStatesError) std::rethrow_exception(componentStatesError);
  // An empty list means no component is installed, unlike an unset one, which gives the enabled
  // default.
  if (installedStates) co_return *installedStates;
  co_return std::vector<ExtensionState>{ExtensionState{.identifier = providerID, .version = "1", .enabled = true}};
}

co::Task<void> ScriptedTunnelPlatform::activate(const std::string&, ConnectionProgress progress) {
  events.push_back("activate");
  ++activations;
  progress(NativeConnectionStage::checkingComponent);
  if (activationNeedsApproval) progress(NativeConnectionStage::needsApproval);
  if (activationTime > co::Duration{}) co_await clock_.sleepFor(activationTime);
  // Checked before the scripted error, so a cancelled activation ends as cancelled even when
  // activationError is set.
  co_await co::checkCancelled();
  if (activationError) std::rethrow_exception(activationError);
}

bool ScriptedTunnelPlatform::routesCleared(const PairedSite& site) { return routeCheck ? routeCheck(site) : true; }

// The reference stays good for the platform's life: the list holds pointers and entries are never
// taken out.
ScriptedManager& ScriptedTunnelPlatform::addSavedProfile(VpnProfile profile, std::string label) {
  auto manager = std::make_shared<ScriptedManager>(*this, std::move(label), std::move(profile), true);
  managers_.push_back(manager);
  return *manager;
}

ScriptedManager& ScriptedTunnelPlatform::addSavedProfile(const TunnelProfile& tunnel, std::string label) {
  // The bundle identifier is read now, so a test that changes it must do so before adding the
  // profile.
  return addSavedProfile(profileSettings(tunnel, bundleIdentifierValue.value_or("com.halcyra.tovel") + ".tunnel"),
                         std::move(label));
}

ScriptedManager* ScriptedTunnelPlatform::managerOf(const halcyra::Uuid& siteID) const {
  for (const auto& manager : managers_) {
    if (!manager->saved_) continue;
    // Settings that hold no readable tunnel profile are passed over, not treated as an error.
    const auto stored = ShopVpnProfile::storedTunnelProfile(*manager->saved_);
    if (stored && stored->site().trust.siteID == siteID) return manager.get();
  }
  return nullptr;
}

VpnProfile ScriptedTunnelPlatform::profileSettings(const TunnelProfile& tunnel, const std::string& providerID) {
  VpnProfile settings = VpnProfile::make();
  ShopVpnProfile::write(settings, tunnel, providerID);
  return settings;
}

}  // namespace tovel::testsupport
