/*
 * Moves one connection from phase to phase as events arrive and judges whether its evidence is
 * still recent. `apply` copies the state, lets a visitor check and change the copy, and stores it
 * only if nothing was thrown. The normal path is begin, tunnel established, service verified,
 * signed in; a failure or cancel goes through `disconnecting` and waits for a stop. Handshake and
 * service times are recorded on the way, and later steps check them against the caller's clock.
 */
#include "TovelCore/Session/ConnectionState.h"

#include <type_traits>
#include <variant>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/CheckedArithmetic.h"

namespace tovel {
namespace {

using Event = ConnectionEvent;
using Phase = ConnectionPhase;
using halcyra::exactDifference;

// A stored time later than now gives a negative age, which passes an upper limit.
bool ageAtMost(std::int64_t now, std::int64_t at, std::int64_t limit) { return exactDifference(now, at) <= limit; }

// Unlike ageAtMost this also refuses a negative age, since isEvidenceFresh has no earlier check
// that the stored time is not after now.
bool ageWithin(std::int64_t now, std::int64_t at, std::int64_t limit) {
  const auto age = exactDifference(now, at);
  return age >= 0 && age <= limit;
}

// The phases with an attempt that can still be cancelled; `disconnecting` is left out, so a second
// cancel is refused.
bool isLive(Phase phase) {
  return phase == Phase::connecting || phase == Phase::checkingService || phase == Phase::signInRequired ||
         phase == Phase::ready;
}

// One handler per event type. Each checks before it writes, and the order of checks decides which
// error a caller sees. It holds references, so it must not outlive the call to `apply`.
class Transition {
 public:
  Transition(ConnectionState& state, std::int64_t now, const halcyra::Uuid& newAttempt)
      : state_(state), now_(now), newAttempt_(newAttempt) {}

  void operator()(const Event::TunnelEstablished& event) {
    checkObservation(event.attempt, event.observedAt);
    require(state_.phase == Phase::connecting, TovelError::invalidTransition);
    state_.handshakeAt = event.observedAt;
    state_.phase = Phase::checkingService;
  }

  void operator()(const Event::ServiceVerified& event) {
    checkObservation(event.attempt, event.observedAt);
    // The event must not be older than the handshake, and checkObservation has put it no later
    // than now, so the handshake age can't be negative here. A handshake 120 seconds old passes,
    // 121 is refused.
    require(state_.phase == Phase::checkingService && state_.origin == event.origin && state_.handshakeAt &&
                event.observedAt >= *state_.handshakeAt &&
                ageAtMost(now_, *state_.handshakeAt, ConnectionState::maximumHandshakeAge),
            TovelError::invalidTransition);
    state_.serviceAt = event.observedAt;
    state_.phase = Phase::signInRequired;
  }

  void operator()(const Event::SignedIn& event) {
    checkObservation(event.attempt, event.observedAt);
    // Both pieces of evidence are measured again, because time may have passed since the service
    // check: 31 seconds after it, sign-in is refused even with a recent handshake.
    require(state_.phase == Phase::signInRequired && state_.serviceAt && state_.handshakeAt &&
                event.observedAt >= *state_.serviceAt &&
                ageAtMost(now_, *state_.serviceAt, ConnectionState::maximumServiceAge) &&
                ageAtMost(now_, *state_.handshakeAt, ConnectionState::maximumHandshakeAge),
            TovelError::invalidTransition);
    state_.phase = Phase::ready;
  }

  void operator()(const Event::RefreshEvidence& event) {
    checkObservation(event.attempt, event.observedAt);
    // A wrong phase or origin is reported as stale here, not as an invalid transition. Both times
    // are replaced together and the phase stays as it was.
    require((state_.phase == Phase::signInRequired || state_.phase == Phase::ready) &&
                state_.origin == event.origin && event.handshakeAt >= 0 && event.observedAt >= event.handshakeAt &&
                ageAtMost(now_, event.handshakeAt, ConnectionState::maximumHandshakeAge),
            TovelError::staleObservation);
    state_.handshakeAt = event.handshakeAt;
    state_.serviceAt = event.observedAt;
  }

  void operator()(const Event::SignedOut& event) {
    require(isCurrent(event.attempt) && state_.phase == Phase::ready, TovelError::staleObservation);
    state_.phase = Phase::signInRequired;
  }

  void operator()(const Event::Stopped& event) {
    // Attempt and phase share one check, so a stop for another attempt is an invalid transition
    // rather than a stale observation.
    require(isCurrent(event.attempt) && state_.phase == Phase::disconnecting, TovelError::invalidTransition);
    state_.phase = state_.failedWhileActive ? Phase::failed : Phase::disconnected;
    state_.attempt.reset();
  }

  void operator()(const Event::Failed& event) {
    require(isCurrent(event.attempt), TovelError::staleObservation);
    // Also accepted while disconnecting, so a failure during a cancel still makes the stop end in
    // `failed`.
    require(isLive(state_.phase) || state_.phase == Phase::disconnecting, TovelError::invalidTransition);
    state_.failedWhileActive = true;
    state_.phase = Phase::disconnecting;
    clearEvidence();
  }

  void operator()(const Event::Begin&) {
    // Authorization comes before phase, so an unpaired or pending shop gets notApproved.
    require(state_.authorization == DeviceAuthorization::approved, TovelError::notApproved);
    require(state_.phase == Phase::disconnected || state_.phase == Phase::failed, TovelError::invalidTransition);
    state_.attempt = newAttempt_;
    state_.phase = Phase::connecting;
    clearEvidence();
    state_.failedWhileActive = false;
  }

  void operator()(const Event::Cancel&) {
    require(isLive(state_.phase), TovelError::invalidTransition);
    state_.phase = Phase::disconnecting;
    clearEvidence();
  }

  void operator()(const Event::Revoke&) {
    // Has no precondition, so it works from every phase and can be repeated. Origin and
    // failedWhileActive are kept.
    state_.authorization = DeviceAuthorization::revoked;
    state_.phase = Phase::revoked;
    state_.attempt.reset();
    clearEvidence();
  }

 private:
  bool isCurrent(const halcyra::Uuid& attempt) const { return state_.attempt == attempt; }

  void checkObservation(const halcyra::Uuid& attempt, std::int64_t observedAt) const {
    // The sign and order tests come before the subtraction, which then stays between 0 and now and
    // can't overflow. Without an attempt in the state the comparison is false, hence stale.
    require(isCurrent(attempt) && observedAt >= 0 && now_ >= observedAt &&
                ageAtMost(now_, observedAt, ConnectionState::maximumObservationAge),
            TovelError::staleObservation);
  }

  void clearEvidence() {
    state_.handshakeAt.reset();
    state_.serviceAt.reset();
  }

  ConnectionState& state_;
  std::int64_t now_;
  const halcyra::Uuid& newAttempt_;
};

}  // namespace

ConnectionState ConnectionState::initial(const PairedSite* site) {
  ConnectionState state;
  if (site == nullptr) return state;
  state.origin = site->configuration.httpsOrigin;
  state.authorization = site->authorization;
  switch (site->authorization) {
    case DeviceAuthorization::pendingApproval: state.phase = Phase::awaitingApproval; break;
    case DeviceAuthorization::approved: state.phase = Phase::disconnected; break;
    case DeviceAuthorization::revoked: state.phase = Phase::revoked; break;
  }
  return state;
}

void ConnectionState::apply(const ConnectionEvent& event, std::int64_t now, const halcyra::Uuid& newAttempt) {
  const bool isRevoke = std::holds_alternative<Event::Revoke>(event.value());
  // Tests the authorization, not the phase, and runs before any handler, so a revoked device gets
  // revokedDevice whatever else is wrong with the event.
  if (!isRevoke && authorization == DeviceAuthorization::revoked) throw TovelError(TovelError::revokedDevice);
  ConnectionState next = *this;
  std::visit(Transition(next, now, newAttempt), event.value());
  *this = std::move(next);
}

bool ConnectionState::isEvidenceFresh(std::int64_t now) const {
  // Counts while waiting for sign-in too, since both times are already known in that phase.
  return (phase == Phase::signInRequired || phase == Phase::ready) && handshakeAt && serviceAt &&
         ageWithin(now, *handshakeAt, maximumHandshakeAge) && ageWithin(now, *serviceAt, maximumServiceAge);
}

std::ostream& operator<<(std::ostream& out, const ConnectionState& state) {
  // Absent values are skipped, so a default state prints as "ConnectionState(unpaired)".
  out << "ConnectionState(" << state.phase;
  if (state.attempt) out << ", attempt " << state.attempt->upperText();
  if (state.handshakeAt) out << ", handshakeAt " << *state.handshakeAt;
  if (state.serviceAt) out << ", serviceAt " << *state.serviceAt;
  if (state.origin) out << ", origin " << *state.origin;
  if (state.authorization) out << ", " << *state.authorization;
  if (state.failedWhileActive) out << ", failedWhileActive";
  return out << ")";
}

}  // namespace tovel
