#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "host/cmd/halcyra-tunnel-engine/BootstrapSession.h"
#include "host/internal/traversal/PathStateSource.h"
#include "host/internal/wireguard/Device.h"

namespace engine {

// Result codes of the start functions.
enum class StartFailure : std::int32_t {
  invalidArgument = -1,
  busy = -2,
  descriptorUnusable = -3,
  tunUnavailable = -4,
  settingsRefused = -5,
  upFailed = -6,
};

constexpr std::int32_t code(StartFailure failure) { return static_cast<std::int32_t>(failure); }

struct Tunnel {
  std::shared_ptr<wireguard::Device> device;
  // Absent for the plain UDP transport, which reports no path state.
  std::shared_ptr<traversal::PathStateSource> pathState;
};

// The process-wide handle tables: one lock, one counter for both kinds of handle, and
// at most one bootstrap client or one tunnel at a time.
class HandleTables {
 public:
  using BootstrapBuild = std::function<std::shared_ptr<BootstrapSession>()>;
  using TunnelBuild = std::function<std::variant<Tunnel, StartFailure>()>;

  explicit HandleTables(std::int64_t firstHandle = 1) : nextHandle_(firstHandle) {}
  HandleTables(const HandleTables&) = delete;
  HandleTables& operator=(const HandleTables&) = delete;

  // The one instance of the process, made on first use.
  static HandleTables& process();

  // Both run their build under the write lock once nothing keeps a start busy, and store
  // what it built under the next handle. A build that yields nothing gives -1.
  std::int32_t startBootstrap(const BootstrapBuild& build);
  std::int32_t startTunnel(const TunnelBuild& build);

  std::shared_ptr<BootstrapSession> bootstrap(std::int32_t handle) const;
  std::optional<Tunnel> tunnel(std::int32_t handle) const;

  // The entry leaves the table at once; closing runs with the lock released while every
  // start stays busy.
  void stopBootstrap(std::int32_t handle);
  void stopTunnel(std::int32_t handle);

 private:
  bool busyLocked() const;
  std::int32_t takeHandleLocked();
  void closeUnlocked(std::unique_lock<std::shared_mutex>& lock, const std::function<void()>& close);

  mutable std::shared_mutex lock_;
  std::map<std::int32_t, std::shared_ptr<BootstrapSession>> bootstrapSessions_;
  std::map<std::int32_t, Tunnel> tunnels_;
  // Wider than a handle so that passing the largest one is seen, not wrapped.
  std::int64_t nextHandle_;
  bool stopInProgress_ = false;
};

}  // namespace engine
