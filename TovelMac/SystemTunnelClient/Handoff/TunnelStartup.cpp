/*
 * Keeps one tunnel start-up as a small state machine behind a mutex. begin stores a Pending record
 * and schedules the key wait; accept opens the envelope and runs the start routine, which reports
 * back through advance and finish. Whichever of finish, stopped, expire or a failed accept swaps
 * the Pending record out under the lock is the one that calls its completion, so a start-up
 * completes at most once. The attempt, cleanup failure and route flag outlive that record, and the
 * next begin is judged by them.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartup.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"

namespace tovel {

using Stage = TunnelStartupStage;

struct TunnelStartup::State {
  // Present from begin until the start-up is completed. Holding it means the completion has not
  // been called yet, so code that ends a start-up must swap it out and not merely read it.
  struct Pending {
    TunnelProfile profile;
    halcyra::Bytes offer;
    std::string binding;
    StartRoutine start;
    Completion completion;
  };

  State(TunnelClock::Duration keyWait, std::shared_ptr<TunnelClock> clockToUse)
      : clock(std::move(clockToUse)),
        handoff(clock),
        timeout(std::clamp<TunnelClock::Duration>(keyWait, shortestKeyWait, longestKeyWait)) {}

  bool isPendingFor(const halcyra::Uuid& attemptID) const { return pending && pending->profile.attempt() == attemptID; }

  // engineStopped follows the latest result, while cleanupFailure is set on an error and not reset
  // on a later clean stop.
  void recordEngineStop(const std::exception_ptr& error) {
    engineStopped = error == nullptr;
    // A failed engine stop is never forgotten: this process starts no tunnel again.
    if (error) cleanupFailure = ConnectionErrorCode::from(error);
  }

  // Must stay declared before handoff: members are initialized in declaration order, and handoff
  // is built from this member after the constructor's parameter has been moved from.
  const std::shared_ptr<TunnelClock> clock;
  mutable std::mutex mutex;
  TunnelKeyHandoff handoff;
  const TunnelClock::Duration timeout;
  std::optional<Pending> pending;
  // Stays set after pending is gone, so that beginStop, stopped and markRoutesCleared still
  // recognize a tunnel whose start-up has already completed.
  std::optional<halcyra::Uuid> attempt;
  Stage stage = Stage::idle;
  std::optional<Stage> failureStage;
  std::optional<ConnectionErrorCode> failure;
  std::optional<ConnectionErrorCode> cleanupFailure;
  bool routesCleared = true;
  bool engineStopped = true;
};

namespace {

std::exception_ptr handoffFailure(TunnelHandoffFailureCode failure) {
  return std::make_exception_ptr(TunnelHandoffFailure(failure));
}

// The binding as the "key-challenge" message carries it, so that the offer is only ever
// handed out for the text the application will send.
std::string bindingOf(const halcyra::Bytes& challengeMessage) {
  const auto message = parseJson(challengeMessage);
  const auto found = message.is_object() ? message.find("binding") : message.end();
  // The order of the tests matters: found may be dereferenced only once it is known not to be the
  // end iterator.
  require(message.is_object() && found != message.end() && found->is_string(), TovelError::invalidConfiguration);
  return found->get<std::string>();
}

}  // namespace

TunnelStartup::TunnelStartup(TunnelClock::Duration keyWait, std::shared_ptr<TunnelClock> clock)
    : state_(std::make_shared<State>(keyWait, std::move(clock))) {}

TunnelStartup::~TunnelStartup() = default;

void TunnelStartup::begin(const TunnelProfile& profile, StartRoutine start, Completion completion) {
  State& state = *state_;
  profile.validate(state.clock->unixNow());

  std::lock_guard lock(state.mutex);
  // A start that failed before applyingSettings left routesCleared true, so another may begin at
  // once. After applyingSettings the flag is false and begin is refused until markRoutesCleared
  // succeeds.
  require(!state.pending && isSettled(state.stage) && !state.cleanupFailure && state.routesCleared, TovelError::cleanupRequired);

  // Both calls can throw, so they come before pending, attempt and stage are touched.
  auto binding = bindingOf(TunnelKeyHandoff::challengeMessage(profile, state.clock->unixNow()));
  auto offer = state.handoff.offer(profile);

  state.pending.emplace(State::Pending{profile, std::move(offer), std::move(binding), std::move(start),
                                       std::move(completion)});
  state.attempt = profile.attempt();
  state.stage = Stage::waitingForKey;
  state.failure.reset();
  state.failureStage.reset();
  // False from here until a clean stop is reported, even if the engine never runs. A start that
  // fails therefore still needs stopped or engineStopped before its routes can be marked cleared.
  state.engineStopped = false;

  // The timer is not withdrawn when the start-up ends earlier; expire sorts out late calls. The
  // mutex is held here and is not recursive, so the clock must not run the callback from inside
  // callAt.
  state.clock->callAt(state.clock->monotonicNow() + state.timeout,
                      [weak = std::weak_ptr<State>(state_), attempt = profile.attempt()] {
                        if (const auto alive = weak.lock()) expire(alive, attempt);
                      });
}

void TunnelStartup::expire(const std::shared_ptr<State>& state, const halcyra::Uuid& attempt) {
  std::optional<State::Pending> ended;
  {
    std::lock_guard lock(state->mutex);
    // A timer may fire after its start-up has moved on. If attempt A failed and B is now waiting,
    // A's timer finds B pending and returns without ending B's wait.
    if (state->stage != Stage::waitingForKey || !state->isPendingFor(attempt)) return;
    ended.swap(state->pending);
    state->failureStage = Stage::waitingForKey;
    state->failure = ConnectionErrorCode::from(TunnelHandoffFailure(TunnelHandoffFailure::providerUnavailable));
    state->stage = Stage::failed;
    state->handoff.cancel();
  }
  if (ended->completion) ended->completion(handoffFailure(TunnelHandoffFailure::providerUnavailable));
}

std::optional<halcyra::Bytes> TunnelStartup::offer(std::string_view binding) const {
  std::lock_guard lock(state_->mutex);
  if (state_->stage != Stage::waitingForKey || !state_->pending || state_->pending->binding != binding) {
    return std::nullopt;
  }
  return state_->pending->offer;
}

void TunnelStartup::accept(halcyra::ByteSpan envelope) {
  State& state = *state_;
  std::optional<State::Pending> failed;
  StartRoutine start;
  std::optional<TunnelStartupRequest> request;
  {
    std::lock_guard lock(state.mutex);
    require(state.stage == Stage::waitingForKey && state.pending, TovelError::invalidTransition);
    try {
      auto key = state.handoff.open(envelope, state.pending->profile);
      request.emplace(TunnelStartupRequest{state.pending->profile, TunnelStartKey(std::move(key))});
      // Copied rather than moved out together with pending, which has to stay in place so that
      // finish or stopped can still call the completion.
      start = state.pending->start;
      // From here the key wait can no longer end the start-up, because expire acts only in
      // waitingForKey.
      state.stage = Stage::keyAccepted;
    } catch (...) {
      // Why it did not open stays here: the application only learns that it did not.
      failed.swap(state.pending);
      state.failureStage = Stage::waitingForKey;
      state.stage = Stage::failed;
      state.failure = ConnectionErrorCode::from(TunnelHandoffFailure(TunnelHandoffFailure::invalidEnvelope));
    }
  }
  if (failed) {
    if (failed->completion) failed->completion(handoffFailure(TunnelHandoffFailure::invalidEnvelope));
    // Thrown after the completion has run, so the caller sees the error when the start-up has
    // already ended.
    throw TunnelHandoffFailure(TunnelHandoffFailure::invalidEnvelope);
  }
  if (start) start(std::move(*request));
}

void TunnelStartup::advance(const halcyra::Uuid& attempt, TunnelStartupStage stage) {
  std::lock_guard lock(state_->mutex);
  // Progress counts only while the start-up is pending, so a report arriving after finish or
  // during a stop is dropped. The order of the two stages is not enforced: startingEngine may go
  // back to applyingSettings.
  if (!state_->isPendingFor(attempt) || state_->stage == Stage::stopping) return;
  if (stage == Stage::applyingSettings) {
    state_->stage = stage;
    // Routes may exist from now on. Only markRoutesCleared sets this back to true.
    state_->routesCleared = false;
  } else if (stage == Stage::startingEngine) {
    state_->stage = stage;
  }
}

void TunnelStartup::finish(const halcyra::Uuid& attempt, std::exception_ptr error) {
  State& state = *state_;
  std::optional<State::Pending> ended;
  {
    std::lock_guard lock(state.mutex);
    if (!state.isPendingFor(attempt)) return;
    if (state.stage == Stage::stopping) {
      // The stop completes the start-up; only the first failure is kept.
      if (error && !state.failure) {
        state.failureStage = Stage::stopping;
        state.failure = ConnectionErrorCode::from(error);
      }
      // pending is kept, so the completion waits for stopped to deliver the outcome.
      return;
    }
    ended.swap(state.pending);
    if (error) {
      // Read before stage is overwritten: a failure while applying settings gives failureStage
      // applyingSettings and stage failed.
      state.failureStage = state.stage;
      state.failure = ConnectionErrorCode::from(error);
      state.stage = Stage::failed;
    } else {
      state.stage = Stage::running;
    }
  }
  if (ended->completion) ended->completion(error);
}

void TunnelStartup::beginStop(const halcyra::Uuid& attempt) {
  std::lock_guard lock(state_->mutex);
  // Compared with attempt, not pending, so a running tunnel can be stopped after its start-up has
  // completed.
  if (state_->attempt != attempt) return;
  state_->stage = Stage::stopping;
  state_->handoff.cancel();
}

void TunnelStartup::stopped(const halcyra::Uuid& attempt, std::exception_ptr error) {
  State& state = *state_;
  std::optional<State::Pending> ended;
  {
    std::lock_guard lock(state.mutex);
    if (state.attempt != attempt) return;
    // Leaves ended empty when finish, expire or accept has already completed the start-up; then
    // only the stage and the engine result change.
    ended.swap(state.pending);
    state.recordEngineStop(error);
    state.stage = error ? Stage::failed : Stage::stopped;
  }
  if (ended && ended->completion) {
    // A clean stop of a start-up that never finished is still no successful start.
    ended->completion(error ? error : std::make_exception_ptr(TovelError(TovelError::invalidTransition)));
  }
}

void TunnelStartup::engineStopped(const halcyra::Uuid& attempt, std::exception_ptr error) {
  std::lock_guard lock(state_->mutex);
  if (state_->attempt != attempt) return;
  state_->recordEngineStop(error);
}

void TunnelStartup::markRoutesCleared(const halcyra::Uuid& attempt) {
  std::lock_guard lock(state_->mutex);
  const bool ended = state_->stage == Stage::stopped || state_->stage == Stage::failed;
  // A failed stage alone is not enough, since finish reaches it without any engine stop. After
  // such a failure the order is stopped or engineStopped without an error, then this call.
  require(state_->attempt == attempt && state_->engineStopped && !state_->cleanupFailure && ended,
          TovelError::cleanupRequired);
  state_->routesCleared = true;
}

TunnelStartupReport TunnelStartup::report() const {
  // One lock covers the whole copy, so the stage and the flags in a report belong to the same
  // moment.
  std::lock_guard lock(state_->mutex);
  return TunnelStartupReport{state_->stage,          state_->failureStage,  state_->failure, state_->cleanupFailure,
                             state_->routesCleared, state_->engineStopped, state_->attempt};
}

}  // namespace tovel
