/*
 * Runs tunnels in the linked engine and has their transports looked after meanwhile. A start picks
 * the engine call by transport; a positive handle then goes to one keeper, shared by the tunnels,
 * which is given a way to read a tunnel's transport state and to bump its sockets. Network changes
 * reach that keeper from the watcher's own thread. A stop takes the handle from the keeper first,
 * then waits a limited time for the engine.
 */
#include "TovelTunnelProvider/ProviderEngine.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "TovelTunnelProvider/NetworkChanges.h"
#include "TovelTunnelProvider/TransportKeeper.h"
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

namespace tovel::provider {
namespace {

// Part of the thirty seconds in which a stopped tunnel must be down.
constexpr auto stopLimit = std::chrono::seconds(20);

// Owns a string the engine allocated, or null, and frees it on every return path.
struct EngineText {
  explicit EngineText(char* text) : value(text) {}
  ~EngineText() { std::free(value); }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;
  char* value;
};

std::int32_t startTunnel(const EngineTransport& transport, const std::string& settings, int tunDescriptor) {
  if (const auto* lan = std::get_if<LanTransport>(&transport)) {
    return zqTunnelStartLocal(settings.c_str(), tunDescriptor, lan->lanAddress.c_str(), lan->port,
                              lan->interfaceIndex);
  }
  if (const auto* coordinated = std::get_if<CoordinatedTransport>(&transport)) {
    return zqTunnelStartCoordinated(settings.c_str(), tunDescriptor, coordinated->coordination.c_str());
  }
  // No field of any other transport is passed on; the engine has only the settings to go by.
  return zqTunnelStart(settings.c_str(), tunDescriptor);
}

class LinkedEngine final : public ProviderEngine {
 public:
  std::int32_t start(const EngineTransport& transport, const std::string& settings, int tunDescriptor) override {
    const auto handle = startTunnel(transport, settings, tunDescriptor);
    if (handle > 0) keep(handle, tunInterfaceIndex(tunDescriptor));
    return handle;
  }

  bool stop(std::int32_t handle) override {
    forget(handle);
    struct Done {
      std::mutex mutex;
      std::condition_variable changed;
      bool finished = false;
    };
    // Shared with the thread, which outlives this call when the wait times out; the thread does
    // not capture this, so it does not need the engine object either.
    auto done = std::make_shared<Done>();
    std::thread([handle, done] {
      zqTunnelStop(handle);
      std::lock_guard lock(done->mutex);
      done->finished = true;
      done->changed.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    if (!done->changed.wait_for(lock, stopLimit, [&] { return done->finished; })) return false;
    // A stop that returned in time still counts as failed while the handle has statistics.
    return !statistics(handle);
  }

  std::optional<nlohmann::json> statistics(std::int32_t handle) override {
    EngineText text(zqTunnelPublicStats(handle));
    if (!text.value) return std::nullopt;
    // Parses without exceptions: malformed text gives a discarded value, which ends as none, just
    // as an unknown handle does.
    auto value = nlohmann::json::parse(text.value, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
  }

 private:
  // The keeper and the watcher begin with the first tunnel, in the network namespace it
  // is started in, where its sockets are.
  void keep(std::int32_t handle, std::uint32_t tunIndex) {
    std::lock_guard lock(mutex_);
    if (!keeper_) {
      keeper_ = std::make_unique<TransportKeeper>(
          [this](std::int32_t watched) -> std::optional<std::string> {
            const auto found = statistics(watched);
            if (!found) return std::nullopt;
            const auto state = found->find("transportState");
            if (state == found->end() || !state->is_string()) return std::nullopt;
            return state->get<std::string>();
          },
          [](std::int32_t watched) { zqTunnelBumpSockets(watched); });
      // The keeper outlives the watcher, which calls it.
      changes_ = NetworkChanges::start([keeper = keeper_.get()] { keeper->networkChanged(); });
    }
    keeper_->watch(handle);
    // Index 0 means the descriptor is no TUN. The handle is watched even then, and also when there
    // is no watcher to report changes.
    if (changes_ && tunIndex != 0) changes_->ignore(tunIndex);
  }

  void forget(std::int32_t handle) {
    std::lock_guard lock(mutex_);
    if (!keeper_) return;
    keeper_->forget(handle);
  }

  std::mutex mutex_;
  std::unique_ptr<TransportKeeper> keeper_;
  std::unique_ptr<NetworkChanges> changes_;
};

}  // namespace

std::shared_ptr<ProviderEngine> linkedEngine() { return std::make_shared<LinkedEngine>(); }

}  // namespace tovel::provider
