#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tovel::provider {

// How soon a failed path is dialled again: at once, then after 1 s and every 2 s while
// the failure is younger than half a minute (a relay's restart or a proxy's reset is
// over by then, and each new dial spends 25 s on the direct attempt before the relay),
// then after an eighth of the failure's age, 4 s doubling to at most 30 s.
std::chrono::milliseconds retryPause(std::size_t rebindsSoFar, std::chrono::steady_clock::duration failingFor);

// True for the path-state words of a transport that stays broken until reopened.
bool failedPathState(const std::string& state);

// Keeps each running tunnel's transport dialled: a tunnel whose path state says failed
// is rebound at once and then after retryPause, and every tunnel is rebound when the
// system's network changes. The engine is reached only through the two functions.
class TransportKeeper {
 public:
  using StateReader = std::function<std::optional<std::string>(std::int32_t handle)>;
  using Rebind = std::function<void(std::int32_t handle)>;

  // The keeper's thread starts here, in the caller's network namespace.
  TransportKeeper(StateReader state, Rebind rebind,
                  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250));
  ~TransportKeeper();
  TransportKeeper(const TransportKeeper&) = delete;
  TransportKeeper& operator=(const TransportKeeper&) = delete;

  void watch(std::int32_t handle);
  void forget(std::int32_t handle);
  // Every tunnel is rebound as soon as the keeper's thread wakes.
  void networkChanged();

 private:
  struct Watched {
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    std::size_t rebinds = 0;
    std::chrono::steady_clock::time_point nextRebind;
  };

  void run();
  // Whether the tunnel in this state is to be rebound now; counts the rebind.
  static bool due(Watched& watched, const std::string& state, std::chrono::steady_clock::time_point now);

  const StateReader state_;
  const Rebind rebind_;
  const std::chrono::milliseconds pollInterval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::int32_t, Watched> tunnels_;
  bool networkChanged_ = false;
  bool stopping_ = false;
  // Held while the engine is called, so that forget() returns only after any rebind of
  // that handle has ended.
  std::mutex calling_;
  std::thread thread_;
};

}  // namespace tovel::provider
