#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelMac/SystemTunnelClient/Handoff/TunnelClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartup.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/VpnStatus.h"
#include "TovelTunnelProvider/ProviderEngine.h"
#include "TovelTunnelProvider/TunnelInterface.h"
#include "TovelTunnelProvider/TunnelLeftovers.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel::provider {

struct ServiceIdentity {
  std::string identifier;
  std::string version;
};

// A caller as the kernel recorded it when it connected.
struct Caller {
  uid_t uid = 0;
  // Its primary group and its supplementary groups.
  std::vector<gid_t> groups;
  // The account whose share it uses: its uid, or for a process in a user namespace the
  // namespace's owner, whatever uids of his it takes.
  uid_t account = 0;
};

struct StatusEvent {
  halcyra::Uuid profileID;
  VpnStatus status = VpnStatus::disconnected;
  std::optional<nlohmann::json> lastDisconnectError;
  // Rises with every event, so a reader can drop one that overtook a later one.
  std::uint64_t sequence = 0;
  uid_t owner = 0;

  nlohmann::json toJson() const;
};

// The tunnel service of one process: at most one tunnel at a time. Each profile has a
// start-up of its own, as if each had its own provider process, so that one profile's
// unacknowledged stop is that profile's alone; after a failed engine stop this process
// starts nothing again. Tunnel work (interface, engine) runs in order on one worker
// thread; the calls below only record and queue, so they return at once. Callers are
// identified by their uid: a profile belongs to the user who first started it, and
// only that user or root may start it again, stop it, message it or read what it left;
// a start by root runs under that user. What is kept of the profiles is bounded per
// account and in all.
class TunnelService {
 public:
  // Enough for every shop of one account; one who starts more only pushes out his own.
  static constexpr std::size_t recordsKeptPerAccount = 16;
  // A computer has as many profiles as it has saved shops.
  static constexpr std::size_t recordsKept = 64;

  struct Dependencies {
    ServiceIdentity identity;
    std::shared_ptr<ProviderEngine> engine;
    std::shared_ptr<TunnelNetwork> network;
    std::shared_ptr<TunnelLeftovers> leftovers = systemTunnelLeftovers();
    // Whose members may start tunnels, besides root; none: root alone.
    std::optional<gid_t> startGroup;
    std::shared_ptr<TunnelClock> clock = TunnelClock::system();
    TunnelClock::Duration keyWait = TunnelStartup::longestKeyWait;
    // Called on the worker once an engine stop has failed and the interface is closed.
    std::function<void()> engineStopFailed;
    // Called on the starting caller's thread once a start has taken its profile's record,
    // before its start-up begins: a stop that comes meanwhile is the one this point meets.
    std::function<void()> beforeStartUpBegins;
  };
  using Listener = std::function<void(const StatusEvent&)>;

  explicit TunnelService(Dependencies dependencies);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  nlohmann::json hello() const;

  // Status events of the caller's tunnels (all of them for root) go to the listener,
  // from whichever thread makes them. Returns the key for unwatch and, through
  // `current`, the status of the caller's current tunnel, if any.
  std::uint64_t watch(uid_t caller, Listener listener, std::optional<StatusEvent>* current = nullptr);
  void unwatch(std::uint64_t key);

  // The "start" request's members. The reply is sent when the start has been taken
  // on: a start-up that then fails ends in "disconnected" with the last disconnect
  // error. Refused for a caller who is neither root nor of the start group, while
  // another tunnel runs, for a profile of another user, for a request of the wrong
  // shape, or when every record kept is one of a start-up still under way.
  void start(const Caller& caller, const nlohmann::json& request);
  void stop(uid_t caller, const halcyra::Uuid& profileID);
  // The reply bytes, or none for "no data". "diagnostics" and "acknowledge-stop" are
  // answered for every profile: one this process never started gets a report that
  // nothing of it runs, once the kernel has been checked for tunnel leftovers.
  std::optional<halcyra::Bytes> message(uid_t caller, const halcyra::Uuid& profileID, halcyra::ByteSpan body);
  std::optional<nlohmann::json> lastDisconnectError(uid_t caller, const halcyra::Uuid& profileID) const;

  // The account whose tunnel runs; none once it has ended.
  std::optional<uid_t> tunnelOwner() const;

  // Stops the tunnel, if one runs, and waits until the worker has done so.
  void shutdown();

 private:
  struct Tunnel {
    halcyra::Uuid profileID;
    uid_t owner = 0;
    uid_t account = 0;
    VpnStatus status = VpnStatus::connecting;
    std::optional<halcyra::Uuid> attempt;
    std::optional<TunnelProfile> profile;
    std::unique_ptr<TunnelInterface> interface;
    std::int32_t handle = 0;
    bool stopRequested = false;
  };
  // What this process keeps of one profile.
  struct Record {
    // Who made it, and whose share it takes.
    uid_t owner = 0;
    uid_t account = 0;
    std::shared_ptr<TunnelStartup> startup;
    // Of the last begun attempt, for the service's own check that nothing of it is left.
    std::optional<TunnelProfile> profile;
    std::optional<nlohmann::json> lastError;
    std::uint64_t lastStarted = 0;
  };
  struct Watcher {
    uid_t uid = 0;
    Listener listener;
  };

  void beginStartUp(const halcyra::Uuid& profileID, const nlohmann::json& request);
  void runStart(const halcyra::Uuid& profileID, TunnelStartupRequest request);
  void startUpEnded(const halcyra::Uuid& profileID, std::exception_ptr error);
  void tearDown(const halcyra::Uuid& profileID, bool stopping);
  std::optional<halcyra::Bytes> stateReply(const halcyra::Uuid& profileID);

  // Under mutex_: the event for the current tunnel's status, after setting it.
  StatusEvent setStatusLocked(VpnStatus status);
  void emit(const StatusEvent& event);
  void failStartLocked(std::exception_ptr error);
  Tunnel& permittedLocked(uid_t caller, const halcyra::Uuid& profileID);
  // The profile's record, or none; permissionDenied for a record of another user.
  const Record* recordLocked(uid_t caller, const halcyra::Uuid& profileID) const;
  std::shared_ptr<TunnelStartup> startupOf(const halcyra::Uuid& profileID);
  // Drops the oldest record that no start-up uses, of the account or of anyone; false
  // when there is none.
  bool dropOldestSettledLocked(std::optional<uid_t> account);
  // Room for one more record of the account; false when every record is in use.
  bool makeRoomLocked(uid_t account);
  // cleanupRequired unless every other profile's tunnel is gone from the kernel.
  void requireOthersCleanLocked(const halcyra::Uuid& profileID);
  std::optional<halcyra::Bytes> messageWithoutRecord(const std::string& command);
  void enqueue(std::function<void()> job);
  void work();

  Dependencies dependencies_;

  mutable std::mutex mutex_;
  std::optional<Tunnel> tunnel_;
  std::map<halcyra::Uuid, Record> records_;
  std::uint64_t starts_ = 0;
  bool engineStopFailed_ = false;
  std::uint64_t sequence_ = 0;

  std::mutex watchersMutex_;
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t nextWatcher_ = 1;

  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread worker_;
};

}  // namespace tovel::provider
