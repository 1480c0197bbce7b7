/*
 * Runs one tunnel at a time on behalf of several users. Callers' threads check permissions and
 * change the status, while a single worker thread opens the interface, starts and stops the engine
 * and closes the interface, job by job from a queue. A start hands its profile to a start-up
 * object, which passes a request with the key to the worker and later reports how it ended. One
 * mutex guards the tunnel and the records, another the watchers, a third the queue. Status events
 * are built under the first and sent after it is released. Records outlast their tunnel, so its
 * outcome can still be asked for.
 */
#include "TovelTunnelProvider/TunnelService.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelTunnelProvider/CoreDumpExclusion.h"
#include "TovelTunnelProvider/EndpointResolution.h"
#include "TovelTunnelProvider/ServiceLog.h"
#include "common/Base64.h"
#include "common/SecretBytes.h"

namespace tovel::provider {
namespace {

[[noreturn]] void throwRefusal(std::int64_t code) { throw PlatformError(ServiceRefusal::domain, code); }

// Null stands both for a missing key and for a value of another type, so one check covers the two.
// The pointer leads into the map and must not outlive it.
const std::int64_t* integerValue(const ProviderConfiguration& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? nullptr : std::get_if<std::int64_t>(&found->second);
}

template <typename T>
const T* valueOf(const ProviderConfiguration& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? nullptr : std::get_if<T>(&found->second);
}

halcyra::Bytes bytesOf(const nlohmann::json& value) { return encodeJsonBytes(value); }

std::string engineErrorDomain() { return std::string(applicationIdentifierPrefix) + ".engine"; }

}  // namespace

nlohmann::json StatusEvent::toJson() const {
  nlohmann::json value = {{"event", "status"},
                          {"profileID", profileID.upperText()},
                          {"status", static_cast<std::int64_t>(status)},
                          {"sequence", sequence}};
  // The key is left out when there is no error, not written as null.
  if (lastDisconnectError) value["lastDisconnectError"] = *lastDisconnectError;
  return value;
}

// The thread may enter work() before the constructor's body is reached, so the mutex, condition
// and queue that work() uses must be declared ahead of worker_.
TunnelService::TunnelService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      worker_([this] { work(); }) {}

// Jobs already queued still run before the join returns, because work() leaves only on an empty
// queue. No stop is requested here; that is the part of shutdown().
TunnelService::~TunnelService() {
  {
    std::lock_guard lock(jobsMutex_);
    ending_ = true;
  }
  jobsChanged_.notify_all();
  worker_.join();
}

nlohmann::json TunnelService::hello() const {
  return {{"identifier", dependencies_.identity.identifier},
          {"version", dependencies_.identity.version},
          {"enabled", true},
          {"awaitingApproval", false},
          {"uninstalling", false}};
}

// The listener is registered before the snapshot is taken, so no change can fall between the two.
// It may therefore receive an event that the snapshot already covers; the sequence number tells
// which is newer.
std::uint64_t TunnelService::watch(uid_t caller, Listener listener, std::optional<StatusEvent>* current) {
  std::uint64_t key = 0;
  {
    std::lock_guard lock(watchersMutex_);
    key = nextWatcher_++;
    watchers_.emplace(key, Watcher{caller, std::move(listener)});
  }
  if (current) {
    std::lock_guard lock(mutex_);
    current->reset();
    // For another user's tunnel the snapshot stays empty, as if none were running; uid 0 sees any
    // tunnel.
    if (tunnel_ && (caller == 0 || tunnel_->owner == caller)) {
      std::optional<nlohmann::json> error;
      if (const auto found = records_.find(tunnel_->profileID); found != records_.end()) error = found->second.lastError;
      *current = StatusEvent{tunnel_->profileID, tunnel_->status, std::move(error), sequence_, tunnel_->owner};
    }
  }
  return key;
}

void TunnelService::unwatch(std::uint64_t key) {
  std::lock_guard lock(watchersMutex_);
  watchers_.erase(key);
}

// Listeners run with the watchers' lock held, so after unwatch() returns to another thread its
// listener is no longer running. A listener must therefore be brief and must not call watch() or
// unwatch().
void TunnelService::emit(const StatusEvent& event) {
  std::lock_guard lock(watchersMutex_);
  for (const auto& [key, watcher] : watchers_) {
    if (watcher.uid == 0 || watcher.uid == event.owner) watcher.listener(event);
  }
}

// Needs mutex_ held and a tunnel present. The sequence number is taken under the same lock as the
// change, so numbers follow the order of changes; the caller emits the returned event once the
// lock is released.
StatusEvent TunnelService::setStatusLocked(VpnStatus status) {
  tunnel_->status = status;
  std::optional<nlohmann::json> error;
  // The stored error travels only with a disconnection, so failStartLocked() has to run before
  // this call.
  if (status == VpnStatus::disconnected) {
    if (const auto found = records_.find(tunnel_->profileID); found != records_.end()) error = found->second.lastError;
  }
  return StatusEvent{tunnel_->profileID, status, std::move(error), ++sequence_, tunnel_->owner};
}

// Keeps the error in the record, not in the tunnel, so that lastDisconnectError() can still answer
// after another profile's tunnel has replaced this one.
void TunnelService::failStartLocked(std::exception_ptr error) {
  if (const auto found = records_.find(tunnel_->profileID); found != records_.end()) {
    found->second.lastError = serviceErrorToJson(error);
  }
}

// The reference is good only while mutex_ is held. An unknown profile is refused before ownership
// is looked at, and uid 0 passes the ownership check.
TunnelService::Tunnel& TunnelService::permittedLocked(uid_t caller, const halcyra::Uuid& profileID) {
  // No session exists for a profile this process has not started.
  if (!tunnel_ || tunnel_->profileID != profileID) throwRefusal(ServiceRefusal::configurationUnknown);
  if (caller != 0 && caller != tunnel_->owner) throwRefusal(ServiceRefusal::permissionDenied);
  return *tunnel_;
}

// A missing record gives null and leaves the answer to the caller, while another user's record
// throws. The pointer must not be used after mutex_ is released, since a later start may drop the
// record.
const TunnelService::Record* TunnelService::recordLocked(uid_t caller, const halcyra::Uuid& profileID) const {
  const auto found = records_.find(profileID);
  if (found == records_.end()) return nullptr;
  if (caller != 0 && caller != found->second.owner) throwRefusal(ServiceRefusal::permissionDenied);
  return &found->second;
}

// Shares ownership, so the worker can go on using the start-up without the lock even if the record
// is erased meanwhile.
std::shared_ptr<TunnelStartup> TunnelService::startupOf(const halcyra::Uuid& profileID) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(profileID);
  return found == records_.end() ? nullptr : found->second.startup;
}

// The held tunnel's record always stays, and so does one whose start-up is under way.
bool TunnelService::dropOldestSettledLocked(std::optional<uid_t> account) {
  // Without an account, records of all accounts are candidates. Age is the start counter, not a
  // time: of settled records with counts 4, 7 and 9, the one with 4 goes.
  auto oldest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (account && it->second.account != *account) continue;
    if (tunnel_ && tunnel_->profileID == it->first) continue;
    if (!isSettled(it->second.startup->report().stage)) continue;
    if (oldest == records_.end() || it->second.lastStarted < oldest->second.lastStarted) oldest = it;
  }
  if (oldest == records_.end()) return false;
  records_.erase(oldest);
  return true;
}

// An account at its share pushes out its own oldest; only a full table takes another's.
bool TunnelService::makeRoomLocked(uid_t account) {
  // An account at its share with nothing settled is refused even when the table has room. Dropping
  // one record is enough, since a start adds at most one.
  const auto own = static_cast<std::size_t>(std::count_if(
      records_.begin(), records_.end(), [&](const auto& entry) { return entry.second.account == account; }));
  if (own >= recordsKeptPerAccount && !dropOldestSettledLocked(account)) return false;
  return records_.size() < recordsKept || dropOldestSettledLocked(std::nullopt);
}

// A stop that its owner has not acknowledged holds back only that profile's next start;
// another profile starts once the service has seen for itself that nothing of that
// tunnel is left. Only a tunnel that got as far as its network settings can leave any.
void TunnelService::requireOthersCleanLocked(const halcyra::Uuid& profileID) {
  for (const auto& [id, record] : records_) {
    if (id == profileID) continue;
    // The report's own facts come first and the kernel is asked last. An engine whose stop is not
    // yet known counts as running, and a record without a profile gives no addresses to look for,
    // so both refuse the start.
    const auto report = record.startup->report();
    if (report.routesCleared) continue;
    if (report.cleanupFailure || !report.engineStopped.value_or(false) || !record.profile ||
        dependencies_.leftovers->of(*record.profile)) {
      throw TovelError(TovelError::cleanupRequired);
    }
  }
}

// Refusals for permission, a bad identifier or a busy service are thrown to the caller, before the
// tunnel is replaced. Failures after that do not reach the caller as exceptions: beginStartUp()
// stores them and announces a disconnection.
void TunnelService::start(const Caller& who, const nlohmann::json& request) {
  const uid_t caller = who.uid;
  // With no start group configured, the check below lets only uid 0 through.
  const auto& group = dependencies_.startGroup;
  // A tunnel changes every user's routes: only root and those the administrator chose may start one.
  if (caller != 0 && !(group && std::find(who.groups.begin(), who.groups.end(), *group) != who.groups.end())) {
    throwRefusal(ServiceRefusal::startNotAuthorised);
  }
  halcyra::Uuid profileID;
  try {
    profileID = JsonObjectReader(request).requiredUuid("profileID");
  } catch (const std::exception&) {
    throwRefusal(ServiceRefusal::configurationInvalid);
  }
  StatusEvent connecting;
  {
    std::lock_guard lock(mutex_);
    // A finished tunnel stays in tunnel_ as disconnected until the next start replaces it, so its
    // presence alone does not mean busy.
    if (tunnel_ && tunnel_->status != VpnStatus::disconnected) {
      // Another user's claim to the running profile is refused for permission. Anything else,
      // including the owner starting it twice, is refused as busy.
      if (tunnel_->profileID == profileID && caller != 0 && caller != tunnel_->owner) {
        throwRefusal(ServiceRefusal::permissionDenied);
      }
      throwRefusal(ServiceRefusal::connectionFailed);
    }
    // What a profile left stays its owner's: nobody else may start under its identifier.
    auto record = records_.find(profileID);
    if (record != records_.end() && caller != 0 && caller != record->second.owner) {
      throwRefusal(ServiceRefusal::permissionDenied);
    }
    if (record == records_.end()) {
      // Every record belongs to a start-up under way: as busy as while another tunnel runs.
      if (!makeRoomLocked(who.account)) throwRefusal(ServiceRefusal::connectionFailed);
      record = records_.emplace(profileID, Record{}).first;
      record->second.owner = caller;
      record->second.account = who.account;
      // Made once per record: a later start of the same profile finds the record and uses this
      // start-up object again.
      record->second.startup = std::make_shared<TunnelStartup>(dependencies_.keyWait, dependencies_.clock);
    }
    record->second.lastError.reset();
    // Gives the order by which dropOldestSettledLocked() finds the oldest record.
    record->second.lastStarted = ++starts_;
    // Not emplace(): clang settles whether Tunnel is default-constructible while TunnelService
    // is still incomplete, before its member initialisers count, and finds that it is not.
    tunnel_ = Tunnel{};
    tunnel_->profileID = profileID;
    // Root may start a member's profile, which stays the member's.
    tunnel_->owner = record->second.owner;
    tunnel_->account = record->second.account;
    connecting = setStatusLocked(VpnStatus::connecting);
  }
  // Sent before the start-up begins, so that watchers hear of connecting before a disconnection
  // that beginStartUp() may announce at once.
  emit(connecting);
  beginStartUp(profileID, request);
}

// Checks the handed-over values first and takes the lock only for the last part. Whatever is
// thrown on the way ends in the handler below as the profile's last error.
void TunnelService::beginStartUp(const halcyra::Uuid& profileID, const nlohmann::json& request) {
  try {
    const JsonObjectReader reader(request);
    const auto configuration = providerConfigurationFromJson(reader.requiredObject("providerConfiguration"));
    const auto options = providerConfigurationFromJson(reader.requiredObject("options"));
    const auto* halcyraStart = integerValue(options, "HalcyraStart");
    const auto* attemptText = valueOf<std::string>(options, "attempt");
    // Only the application can hand over the key: any other start would wait for nothing.
    if (!halcyraStart || *halcyraStart != 1 || !attemptText) throw TunnelHandoffFailure(TunnelHandoffFailure::appStartRequired);
    const auto* version = integerValue(configuration, "version");
    const auto* lifecycle = integerValue(configuration, "lifecycleVersion");
    const auto* profileBytes = valueOf<halcyra::Bytes>(configuration, "profile");
    if (!version || *version != 3 || !lifecycle || *lifecycle != 2 || !profileBytes) {
      throw TovelError(TovelError::invalidConfiguration);
    }
    const auto profile = TunnelProfile::fromJson(parseJson(*profileBytes));
    const auto attempt = halcyra::Uuid::parse(*attemptText);
    // The attempt in the options must be the one in the profile, so options from one attempt
    // cannot be combined with the profile of another.
    if (!attempt || *attempt != profile.attempt()) throw TovelError(TovelError::invalidConfiguration);
    // Called without mutex_, so it can call into the service itself; a stop made here is seen by
    // the check below.
    if (dependencies_.beforeStartUpBegins) dependencies_.beforeStartUpBegins();
    // Under the lock a stop takes: a stop either finds the start-up begun and stops it,
    // or came first, and then the start does not run.
    std::lock_guard lock(mutex_);
    // Returns without an event, because the stop that came first queues a tearDown(), which
    // announces the disconnection.
    if (!tunnel_ || tunnel_->profileID != profileID || tunnel_->stopRequested) return;
    // Set by tearDown() when the engine did not stop. From then on a start of any profile ends
    // here, its own included.
    if (engineStopFailed_) throw TovelError(TovelError::cleanupRequired);
    requireOthersCleanLocked(profileID);
    // Stored before begin(), since stop() and tearDown() address the start-up by this attempt.
    tunnel_->attempt = profile.attempt();
    tunnel_->profile = profile;
    auto& record = records_.at(profileID);
    // Before the key can arrive.
    if (!keepOutOfCoreDumps()) throwPosixError(EPERM);
    // Validates the profile: nothing of the system is touched for one that fails. It
    // calls neither routine back while the lock is held.
    record.startup->begin(
        profile,
        [this, profileID](TunnelStartupRequest startRequest) {
          // std::function needs a callable that can be copied. Sharing the request means that a
          // copied job does not copy the request and its key.
          auto shared = std::make_shared<TunnelStartupRequest>(std::move(startRequest));
          enqueue([this, profileID, shared] { runStart(profileID, std::move(*shared)); });
        },
        [this, profileID](std::exception_ptr error) { startUpEnded(profileID, std::move(error)); });
    // Stored only once begin() has accepted it; later starts of other profiles search for remains
    // by its addresses.
    record.profile = profile;
  } catch (...) {
    // The lock taken in the try block was released as the exception left it, so it can be taken
    // again here.
    StatusEvent disconnected;
    {
      std::lock_guard lock(mutex_);
      if (!tunnel_ || tunnel_->profileID != profileID) return;
      failStartLocked(std::current_exception());
      disconnected = setStatusLocked(VpnStatus::disconnected);
    }
    emit(disconnected);
  }
}

// Runs on the worker: resolves the endpoint, opens the interface, starts the engine, and hands the
// outcome to the start-up. Each return without an outcome follows a stop or a tunnel that is no
// longer this profile's.
void TunnelService::runStart(const halcyra::Uuid& profileID, TunnelStartupRequest request) {
  const auto attempt = request.profile.attempt();
  const auto startup = startupOf(profileID);
  if (!startup) return;
  const auto stopped = [&] {
    std::lock_guard lock(mutex_);
    return !tunnel_ || tunnel_->profileID != profileID || tunnel_->stopRequested;
  };
  // A stop that came first finishes the start-up itself.
  if (stopped()) return;
  try {
    startup->advance(attempt, TunnelStartupStage::applyingSettings);
    const auto settings = TunnelNetworkSettings::from(request.profile);
    std::optional<std::string> endpoint;
    if (const auto* udp = std::get_if<UdpTransport>(&settings.transport)) {
      // Resolved before open() adds the tunnel's routes, which might otherwise capture the lookup
      // while no engine is carrying packets.
      endpoint = resolveEndpoint(udp->endpointHost, udp->port);
    } else if (const auto* lan = std::get_if<LanTransport>(&settings.transport)) {
      endpoint = lan->lanAddress + ":" + std::to_string(lan->port);
    }
    auto interface = dependencies_.network->open(settings);
    // Read before the interface moves into tunnel_. The number stays open until this job ends,
    // because tearDown() runs on the same worker.
    const int descriptor = interface->descriptor();
    {
      std::lock_guard lock(mutex_);
      if (!tunnel_ || tunnel_->profileID != profileID) return;
      // Handed over before the stop is checked, so that the waiting tearDown() is the one to close
      // it.
      tunnel_->interface = std::move(interface);
      if (tunnel_->stopRequested) return;
    }
    startup->advance(attempt, TunnelStartupStage::startingEngine);
    std::int32_t handle = 0;
    {
      std::string text = wireGuardSettingsText(request.key.bytes().bytes(), settings, endpoint);
      handle = dependencies_.engine->start(settings.transport, text, descriptor);
      halcyra::wipe(text);
    }
    // The key is not needed again; the request's copy is wiped as it goes.
    { TunnelStartKey spent = std::move(request.key); }
    // The engine's handles are positive; zero or a negative result becomes the error's code.
    if (handle <= 0) throw PlatformError(engineErrorDomain(), handle);
    {
      std::lock_guard lock(mutex_);
      if (tunnel_ && tunnel_->profileID == profileID) {
        // Stored even if a stop has come meanwhile, since the waiting tearDown() needs the handle
        // to stop the engine.
        tunnel_->handle = handle;
        logLine("started the tunnel of profile %s for uid %u (account %u)", profileID.upperText().c_str(),
                static_cast<unsigned>(tunnel_->owner), static_cast<unsigned>(tunnel_->account));
      }
    }
    // Called without mutex_, as the outcome leads back into startUpEnded(), which takes it.
    startup->finish(attempt, nullptr);
  } catch (...) {
    startup->finish(attempt, std::current_exception());
  }
}

// Does nothing once a stop is requested, because the stop's own tearDown() announces the end.
// Success makes the tunnel connected; an error is recorded first, and the status changes only when
// the teardown is done.
void TunnelService::startUpEnded(const halcyra::Uuid& profileID, std::exception_ptr error) {
  StatusEvent event;
  {
    std::lock_guard lock(mutex_);
    if (!tunnel_ || tunnel_->profileID != profileID || tunnel_->stopRequested) return;
    if (!error) {
      if (tunnel_->status != VpnStatus::connecting) return;
      event = setStatusLocked(VpnStatus::connected);
    } else {
      failStartLocked(error);
    }
  }
  if (!error) {
    emit(event);
    return;
  }
  // Queued and not called directly, so that the engine and the interface are taken down only on
  // the worker, after any job still using them.
  enqueue([this, profileID] { tearDown(profileID, false); });
}

// A stop for a profile that is not the current tunnel, or one already stopping or disconnected,
// does nothing, so it can be repeated.
void TunnelService::stop(uid_t caller, const halcyra::Uuid& profileID) {
  std::optional<halcyra::Uuid> attempt;
  std::shared_ptr<TunnelStartup> startup;
  StatusEvent disconnecting;
  {
    std::lock_guard lock(mutex_);
    if (!tunnel_ || tunnel_->profileID != profileID) return;
    auto& tunnel = permittedLocked(caller, profileID);
    if (tunnel.status == VpnStatus::disconnected || tunnel.stopRequested) return;
    tunnel.stopRequested = true;
    attempt = tunnel.attempt;
    // The record is sure to be there, since dropOldestSettledLocked() passes over that of the held
    // tunnel.
    startup = records_.at(profileID).startup;
    disconnecting = setStatusLocked(VpnStatus::disconnecting);
  }
  emit(disconnecting);
  // Comes before the job is queued, so that the start-up knows of the stop before tearDown()
  // reports it finished. Without an attempt no start-up has begun and there is nothing to tell.
  if (attempt) startup->beginStop(*attempt);
  enqueue([this, profileID] { tearDown(profileID, true); });
}

// Engine first, then the interface: closing the descriptor removes the interface,
// its address and its routes.
void TunnelService::tearDown(const halcyra::Uuid& profileID, bool stopping) {
  std::int32_t handle = 0;
  std::unique_ptr<TunnelInterface> interface;
  std::optional<halcyra::Uuid> attempt;
  std::shared_ptr<TunnelStartup> startup;
  {
    std::lock_guard lock(mutex_);
    if (!tunnel_ || tunnel_->profileID != profileID) return;
    // Taking both out of tunnel_ means that a second teardown, as when a stop follows a failed
    // start, finds nothing left to stop or close.
    handle = std::exchange(tunnel_->handle, 0);
    interface = std::move(tunnel_->interface);
    attempt = tunnel_->attempt;
    startup = records_.at(profileID).startup;
  }
  // Runs without mutex_, so other calls are not held up by a slow engine. No handle means that no
  // engine was started, which counts as stopped.
  const bool engineStopped = handle <= 0 || dependencies_.engine->stop(handle);
  interface.reset();
  if (handle > 0) {
    logLine(engineStopped ? "stopped the tunnel of profile %s" : "the tunnel of profile %s did not stop",
            profileID.upperText().c_str());
  }
  const auto stopError =
      engineStopped ? nullptr : std::make_exception_ptr(PlatformError(engineErrorDomain(), -7));
  // A requested stop and a start that failed by itself are reported to the start-up through
  // different calls.
  if (attempt) {
    if (stopping) {
      startup->stopped(*attempt, stopError);
    } else {
      startup->engineStopped(*attempt, stopError);
    }
  }
  StatusEvent disconnected;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the disconnected status, so no new start can slip in between and
    // miss it.
    if (!engineStopped) engineStopFailed_ = true;
    if (!tunnel_ || tunnel_->profileID != profileID) return;
    disconnected = setStatusLocked(VpnStatus::disconnected);
  }
  emit(disconnected);
  if (!engineStopped && dependencies_.engineStopFailed) dependencies_.engineStopFailed();
}

// An empty result means no reply. Ownership is checked before the body is read, and the rest works
// on the shared start-up without mutex_.
std::optional<halcyra::Bytes> TunnelService::message(uid_t caller, const halcyra::Uuid& profileID,
                                                     halcyra::ByteSpan body) {
  std::shared_ptr<TunnelStartup> startup;
  {
    std::lock_guard lock(mutex_);
    if (const auto* record = recordLocked(caller, profileID)) startup = record->startup;
  }
  nlohmann::json request;
  std::string command;
  try {
    request = parseJson(body);
    command = JsonObjectReader(request).requiredString("command");
  } catch (const std::exception&) {
    // An unreadable body is refused only when the profile is unknown; otherwise it just gets no
    // reply.
    if (!startup) throwRefusal(ServiceRefusal::configurationUnknown);
    return std::nullopt;
  }
  if (!startup) {
    // The settle of every saved profile asks, also after a restart of this process.
    if (command == "diagnostics" || command == "acknowledge-stop") return messageWithoutRecord(command);
    throwRefusal(ServiceRefusal::configurationUnknown);
  }
  const auto accepted = [](bool yes) { return bytesOf({{"accepted", yes}}); };
  try {
    if (command == "key-challenge") {
      return startup->offer(JsonObjectReader(request).requiredString("binding"));
    }
    if (command == "key-envelope") {
      const auto envelope = halcyra::base64Decode(JsonObjectReader(request).requiredString("envelope"));
      if (!envelope) return accepted(false);
      startup->accept(*envelope);
      return accepted(true);
    }
    if (command == "state") return stateReply(profileID);
    if (command == "diagnostics") return bytesOf(startup->report().toJson());
    if (command == "acknowledge-stop") {
      const auto attempt = halcyra::Uuid::parse(JsonObjectReader(request).requiredString("attempt"));
      if (!attempt) return accepted(false);
      startup->markRoutesCleared(*attempt);
      return accepted(true);
    }
  } catch (const std::exception&) {
    // A failed envelope or acknowledgement is answered as not accepted; for the other commands an
    // error gives no reply, as an unknown command does.
    if (command == "key-envelope" || command == "acknowledge-stop") return accepted(false);
  }
  return std::nullopt;
}

// No tunnel of the profile runs here; its routes are clear when no tunnel interface but
// this process's own is left, since the kernel removes an interface's addresses and
// routes with it.
std::optional<halcyra::Bytes> TunnelService::messageWithoutRecord(const std::string& command) {
  std::optional<std::string> held;
  {
    std::lock_guard lock(mutex_);
    if (tunnel_ && tunnel_->interface) held = tunnel_->interface->name();
  }
  // Asked after mutex_ is released, as only the name of the held interface is needed from the
  // tunnel.
  const bool cleared = !dependencies_.leftovers->otherInterfaces(held);
  if (command == "acknowledge-stop") return bytesOf({{"accepted", cleared}});
  TunnelStartupReport report;
  report.routesCleared = cleared;
  // A record is dropped only once its start-up has settled, so without one no start-up is under
  // way.
  report.engineStopped = true;
  return bytesOf(report.toJson());
}

// Answers only for a connected tunnel with a member ID. Profile and handle are copied under the
// lock, and the engine is asked after its release.
std::optional<halcyra::Bytes> TunnelService::stateReply(const halcyra::Uuid& profileID) {
  std::optional<TunnelProfile> profile;
  std::int32_t handle = 0;
  {
    std::lock_guard lock(mutex_);
    if (!tunnel_ || tunnel_->profileID != profileID || tunnel_->status != VpnStatus::connected) return std::nullopt;
    profile = tunnel_->profile;
    handle = tunnel_->handle;
  }
  if (!profile || handle <= 0 || !profile->site().memberID) return std::nullopt;
  const auto statistics = dependencies_.engine->statistics(handle);
  if (!statistics) return std::nullopt;
  // A counter that is missing or not an integer is reported as 0, so the reply has the same number
  // fields each time.
  const auto number = [&](const char* key) -> std::int64_t {
    const auto found = statistics->find(key);
    return found != statistics->end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
  };
  const auto& site = profile->site();
  nlohmann::json state = {{"version", 2},
                          {"siteID", site.trust.siteID.upperText()},
                          {"attempt", profile->attempt().upperText()},
                          {"deviceID", site.deviceID.upperText()},
                          {"memberID", site.memberID->upperText()},
                          {"hostPublicKey", site.configuration.hostPublicKey.base64()},
                          {"handshake", number("lastHandshake")},
                          {"receivedBytes", number("receivedBytes")},
                          {"sentBytes", number("sentBytes")}};
  if (const auto found = statistics->find("transportState"); found != statistics->end() && found->is_string()) {
    state["transportState"] = *found;
  }
  return bytesOf(state);
}

// Empty both when the profile has no record and when its last start left no error.
std::optional<nlohmann::json> TunnelService::lastDisconnectError(uid_t caller, const halcyra::Uuid& profileID) const {
  std::lock_guard lock(mutex_);
  const auto* record = recordLocked(caller, profileID);
  return record ? record->lastError : std::nullopt;
}

// Gives the account stored at the start, not the uid that permission checks compare. A
// disconnected tunnel gives none, although tunnel_ still holds it.
std::optional<uid_t> TunnelService::tunnelOwner() const {
  std::lock_guard lock(mutex_);
  if (!tunnel_ || tunnel_->status == VpnStatus::disconnected) return std::nullopt;
  return tunnel_->account;
}

// Stops as uid 0, which passes the ownership check, then waits for the teardown and any other job.
// It must not run on the worker, which would then wait for itself.
void TunnelService::shutdown() {
  std::optional<halcyra::Uuid> profileID;
  {
    std::lock_guard lock(mutex_);
    if (tunnel_) profileID = tunnel_->profileID;
  }
  if (profileID) stop(0, *profileID);
  std::unique_lock lock(jobsMutex_);
  // An empty queue is not enough: the running job has already been taken off it, and busy_ stands
  // for that one.
  jobsChanged_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void TunnelService::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  // Wakes all, since shutdown() waits on the same condition and a single wake-up could go to it
  // instead of the worker.
  jobsChanged_.notify_all();
}

void TunnelService::work() {
  std::unique_lock lock(jobsMutex_);
  for (;;) {
    jobsChanged_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
    // An empty queue here means that ending_ is set, so the remaining jobs are run before the
    // thread ends.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    // Runs unlocked, because a job may queue another, as a failed runStart() does through
    // startUpEnded(). Jobs must handle their own exceptions: one that left this thread would end
    // the process.
    job();
    lock.lock();
    busy_ = false;
    // Lets shutdown() look again now that the worker is idle.
    jobsChanged_.notify_all();
  }
}

}  // namespace tovel::provider
