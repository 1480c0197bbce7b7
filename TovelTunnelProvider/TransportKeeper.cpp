/*
 * Runs one thread that polls the watched tunnels and rebinds those that are due. Each round copies
 * the handles under mutex_, lets go of it, then reads states and rebinds under calling_, so
 * watch() and networkChanged() do not wait for the engine. mutex_ is taken inside calling_, never
 * the other way round. A network change cuts the wait short and skips the reading of states.
 */
#include "TovelTunnelProvider/TransportKeeper.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovel::provider {
namespace {

using namespace std::chrono_literals;

constexpr auto youngFailure = 30s;
constexpr auto quickPause = 2s;
constexpr auto longestPause = 30s;

}  // namespace

std::chrono::milliseconds retryPause(std::size_t rebindsSoFar, std::chrono::steady_clock::duration failingFor) {
  if (rebindsSoFar == 0) return 0ms;
  // due() counts the rebind before it asks, so 1 stands for the pause after the first rebind.
  if (failingFor < youngFailure) return rebindsSoFar == 1 ? 1s : quickPause;
  const auto grown = std::chrono::duration_cast<std::chrono::milliseconds>(failingFor / 8);
  // A failure 30 s old gives 3.75 s, raised to 4 s; 64 s gives 8 s; from 240 s on the pause stays
  // at 30 s.
  return std::clamp<std::chrono::milliseconds>(grown, 2 * quickPause, longestPause);
}

bool failedPathState(const std::string& state) {
  return state == "https-relay-failed" || state == "direct-path-failed" || state == "local-udp-failed";
}

TransportKeeper::TransportKeeper(StateReader state, Rebind rebind, std::chrono::milliseconds pollInterval)
    : state_(std::move(state)), rebind_(std::move(rebind)), pollInterval_(pollInterval) {
  thread_ = std::thread([this] { run(); });
}

TransportKeeper::~TransportKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TransportKeeper::watch(std::int32_t handle) {
  std::lock_guard lock(mutex_);
  tunnels_[handle] = {};
}

void TransportKeeper::forget(std::int32_t handle) {
  {
    std::lock_guard lock(mutex_);
    tunnels_.erase(handle);
  }
  // Taken after mutex_ is released, since run() takes mutex_ while it holds this one. A rebind
  // function that called forget() would block here on its own thread.
  std::lock_guard calling(calling_);
}

void TransportKeeper::networkChanged() {
  {
    std::lock_guard lock(mutex_);
    networkChanged_ = true;
  }
  wake_.notify_all();
}

bool TransportKeeper::due(Watched& watched, const std::string& state, std::chrono::steady_clock::time_point now) {
  if (!failedPathState(state)) {
    // A path that works again ends the failure; one being dialled is left to its dial.
    if (state.ends_with("-ready")) watched = {};
    return false;
  }
  if (!watched.failingSince) watched.failingSince = now;
  // The first failed reading passes whatever nextRebind holds.
  if (watched.rebinds > 0 && now < watched.nextRebind) return false;
  ++watched.rebinds;
  watched.nextRebind = now + retryPause(watched.rebinds, now - *watched.failingSince);
  return true;
}

void TransportKeeper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, pollInterval_, [&] { return stopping_ || networkChanged_; });
    if (stopping_) return;
    const bool changed = std::exchange(networkChanged_, false);
    std::vector<std::int32_t> handles;
    for (auto& [handle, watched] : tunnels_) {
      // On a new network a failure before it says nothing about the paths now.
      if (changed) watched = {};
      handles.push_back(handle);
    }
    lock.unlock();
    {
      std::lock_guard calling(calling_);
      for (const auto handle : handles) {
        bool rebind = changed;
        // After a change the rebind is certain and is not counted, so a failure that follows is
        // again rebound at once.
        const auto state = changed ? std::nullopt : state_(handle);
        {
          std::lock_guard relock(mutex_);
          const auto found = tunnels_.find(handle);
          // Forgotten since the handles were copied.
          if (found == tunnels_.end()) continue;
          if (state) rebind = due(found->second, *state, std::chrono::steady_clock::now());
        }
        if (rebind) rebind_(handle);
      }
    }
    lock.lock();
  }
}

}  // namespace tovel::provider
