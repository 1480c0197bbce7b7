/*
 * Holds the process's bootstrap sessions and tunnels, and refuses a start while either kind is
 * present. One shared mutex guards the maps, the handle counter and the stop flag: starts and
 * stops take it exclusively, lookups share it. A stop removes its entry, closes it with the mutex
 * released, and keeps starts out through the flag until closing is done.
 */
#include "host/cmd/halcyra-tunnel-engine/HandleTables.h"

#include <limits>
#include <mutex>

namespace engine {

HandleTables& HandleTables::process() {
  static HandleTables tables;
  return tables;
}

// Call with the mutex held. Once the counter passes 2147483647, starts report busy instead of
// wrapping round to a negative handle.
bool HandleTables::busyLocked() const {
  return stopInProgress_ || !bootstrapSessions_.empty() || !tunnels_.empty() || nextHandle_ <= 0 ||
         nextHandle_ > std::numeric_limits<std::int32_t>::max();
}

std::int32_t HandleTables::takeHandleLocked() { return static_cast<std::int32_t>(nextHandle_++); }

std::int32_t HandleTables::startBootstrap(const BootstrapBuild& build) {
  std::unique_lock lock(lock_);
  if (busyLocked()) return code(StartFailure::busy);
  // Runs under the exclusive lock, so a concurrent start waits and then finds the tables busy. The
  // builder must not call back into the tables, which would deadlock. A failed build uses up no
  // handle.
  auto session = build();
  if (!session) return code(StartFailure::invalidArgument);
  const std::int32_t handle = takeHandleLocked();
  bootstrapSessions_.emplace(handle, std::move(session));
  return handle;
}

std::int32_t HandleTables::startTunnel(const TunnelBuild& build) {
  std::unique_lock lock(lock_);
  if (busyLocked()) return code(StartFailure::busy);
  auto built = build();
  if (auto* failure = std::get_if<StartFailure>(&built)) return code(*failure);
  const std::int32_t handle = takeHandleLocked();
  tunnels_.emplace(handle, std::move(std::get<Tunnel>(built)));
  return handle;
}

std::shared_ptr<BootstrapSession> HandleTables::bootstrap(std::int32_t handle) const {
  std::shared_lock lock(lock_);
  auto found = bootstrapSessions_.find(handle);
  // Hands out a shared owner, so the session stays valid for the caller after a stop removes the
  // entry.
  return found == bootstrapSessions_.end() ? nullptr : found->second;
}

std::optional<Tunnel> HandleTables::tunnel(std::int32_t handle) const {
  std::shared_lock lock(lock_);
  auto found = tunnels_.find(handle);
  if (found == tunnels_.end()) return std::nullopt;
  return found->second;
}

// Takes a held lock and returns with it held again. The flag is set before unlocking, so no start
// can slip in between.
void HandleTables::closeUnlocked(std::unique_lock<std::shared_mutex>& lock, const std::function<void()>& close) {
  stopInProgress_ = true;
  lock.unlock();
  // The flag must clear even when closing fails, or every later start stays busy.
  struct ClearFlag {
    HandleTables& tables;
    std::unique_lock<std::shared_mutex>& lock;
    ~ClearFlag() {
      lock.lock();
      tables.stopInProgress_ = false;
    }
  } clearFlag{*this, lock};
  close();
}

void HandleTables::stopBootstrap(std::int32_t handle) {
  std::unique_lock lock(lock_);
  auto found = bootstrapSessions_.find(handle);
  if (found == bootstrapSessions_.end()) return;
  auto session = std::move(found->second);
  bootstrapSessions_.erase(found);
  // Dropped with the lock released too: destroying a client or device joins its threads.
  closeUnlocked(lock, [&] {
    // Closing comes before the release because a caller may still own the session through a
    // lookup, and dropping this reference would not end it.
    session->close();
    session.reset();
  });
}

void HandleTables::stopTunnel(std::int32_t handle) {
  std::unique_lock lock(lock_);
  auto found = tunnels_.find(handle);
  if (found == tunnels_.end()) return;
  auto device = std::move(found->second.device);
  // The entry is gone before closing begins, so a second stop of the same handle returns at once.
  tunnels_.erase(found);
  closeUnlocked(lock, [&] {
    device->close();
    device.reset();
  });
}

}  // namespace engine
