#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupReport.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupRequest.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupStage.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// The tunnel provider's record of one tunnel's start and stop: it waits for the start
// key of one attempt, hands the opened key to the start routine, follows the stages,
// records failures and the engine's stop, and refuses a new start until the previous
// tunnel has been cleaned up (engine stopped cleanly, routes confirmed gone). One per
// provider process: once an engine stop has failed, this process starts no tunnel again.
//
// Every operation is atomic with respect to the others. The start routine and the
// completion run after the lock is released, on the caller's thread (or the clock's
// timer thread for the key wait), so they may call back in.
class TunnelStartup {
 public:
  using StartRoutine = std::function<void(TunnelStartupRequest)>;
  // Null on success, else the error the start-up ended with.
  using Completion = std::function<void(std::exception_ptr)>;

  static constexpr std::chrono::milliseconds shortestKeyWait{1};
  static constexpr std::chrono::seconds longestKeyWait{20};

  // The key wait is clamped to 1 ms .. 20 s.
  explicit TunnelStartup(TunnelClock::Duration keyWait = longestKeyWait,
                         std::shared_ptr<TunnelClock> clock = TunnelClock::system());
  TunnelStartup(const TunnelStartup&) = delete;
  TunnelStartup& operator=(const TunnelStartup&) = delete;
  ~TunnelStartup();

  // Starts waiting for the key of the profile's attempt and makes its offer. Throws the
  // profile's validation error or the offer's before changing anything, and
  // cleanupRequired while a start-up is pending, a stop is unfinished, an engine stop
  // has failed or the last tunnel's routes are not confirmed gone.
  void begin(const TunnelProfile& profile, StartRoutine start, Completion completion);

  // The pending offer, for a "key-challenge" naming its binding; none otherwise.
  std::optional<halcyra::Bytes> offer(std::string_view binding) const;

  // Opens a "key-envelope" and, on success, calls the start routine. Throws
  // invalidTransition unless a key is awaited, and invalidEnvelope (after completing
  // the start-up with it) when the envelope does not open.
  void accept(halcyra::ByteSpan envelope);

  // The start routine's progress: only applyingSettings and startingEngine count.
  void advance(const halcyra::Uuid& attempt, TunnelStartupStage stage);
  // The start routine has ended, with its error if it failed.
  void finish(const halcyra::Uuid& attempt, std::exception_ptr error);

  // The system asks the tunnel to stop.
  void beginStop(const halcyra::Uuid& attempt);
  // The engine has stopped after a stop request, with its error if the stop failed.
  void stopped(const halcyra::Uuid& attempt, std::exception_ptr error);
  // The engine's stop result, known without a change of stage.
  void engineStopped(const halcyra::Uuid& attempt, std::exception_ptr error);
  // The application's route check passed. Throws cleanupRequired unless the attempt's
  // engine stopped cleanly and the tunnel is stopped or failed.
  void markRoutesCleared(const halcyra::Uuid& attempt);

  TunnelStartupReport report() const;

 private:
  struct State;

  static void expire(const std::shared_ptr<State>& state, const halcyra::Uuid& attempt);

  // Shared with the key-wait timers, which hold it weakly.
  std::shared_ptr<State> state_;
};

}  // namespace tovel
