/*
 * Tests the connection state machine through its public events, along with the phase names and
 * event equality. Builder functions replay accepted events to bring a state to a wanted phase; the
 * tests then apply one more event and compare either the new phase or the error and the untouched
 * state. A table covers every phase with every event at one fixed time, and separate tests cover
 * the time limits, attempts, failure, cancel and revoke. The builders share one attempt id and one
 * site origin, and both must match what the events carry.
 */
#include "TovelCore/Session/ConnectionState.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using Phase = ConnectionPhase;
using Event = ConnectionEvent;

// A fixed clock keeps the cases repeatable, and it is large enough that subtracting a few hundred
// seconds stays above zero, the lowest observation time accepted.
constexpr std::int64_t now = 1'700'000'000;
using testsupport::TestPairing;

// Built on first use and shared by the tests, so a test that needs a different site changes a
// copy.
const PairedSite& approvedSite() {
  static const PairedSite site = TestPairing().approvedSite();
  return site;
}
const PairedSite& pendingSite() {
  static const PairedSite site = TestPairing().pendingSite();
  return site;
}
// Must equal the httpsOrigin of the site from TestPairing: serviceVerified compares the two
// exactly, and a mismatch would make the later builders throw.
const std::string origin = "https://shop.halcyra.test";

// One random id for the whole run. The builders and the events must agree on it, or each event
// that names an attempt would be refused.
const Uuid& attemptA() {
  static const Uuid attempt = Uuid::random();
  return attempt;
}

// Applies events that must all be accepted, all at `now`.
ConnectionState drive(ConnectionState state, const std::vector<Event>& events) {
  // Every call offers attempt A as the new id, but only `begin` takes it; the later events then
  // match it. A refusal throws out of the builder instead of returning a half-driven state.
  for (const auto& event : events) state.apply(event, now, attemptA());
  return state;
}

// Each builder below adds one event to the one before, so a break in an early step shows up in all
// the later ones.
ConnectionState disconnectedState() { return ConnectionState::initial(&approvedSite()); }
ConnectionState connectingState() { return drive(disconnectedState(), {Event::begin()}); }
ConnectionState checkingServiceState() {
  return drive(connectingState(), {Event::tunnelEstablished(attemptA(), now)});
}
ConnectionState signInRequiredState() {
  return drive(checkingServiceState(), {Event::serviceVerified(attemptA(), origin, now)});
}
ConnectionState readyState() { return drive(signInRequiredState(), {Event::signedIn(attemptA(), now)}); }

// Each phase as a connection reaches it; the first three are where a paired site starts.
ConnectionState reach(Phase phase) {
  switch (phase) {
    case Phase::unpaired: return ConnectionState::initial();
    case Phase::awaitingApproval: return ConnectionState::initial(&pendingSite());
    case Phase::disconnected: return disconnectedState();
    case Phase::connecting: return connectingState();
    case Phase::checkingService: return checkingServiceState();
    case Phase::signInRequired: return signInRequiredState();
    case Phase::ready: return readyState();
    // Cancelled before any handshake, with the attempt still set, which is what lets the table's
    // `stopped` column succeed for this phase.
    case Phase::disconnecting: return drive(connectingState(), {Event::cancel()});
    // Reached by the event, not by a site that is already revoked, so the state went through the
    // revoke handler.
    case Phase::revoked: return drive(disconnectedState(), {Event::revoke()});
    // Takes two events: the failure sets failedWhileActive and moves to disconnecting, then the
    // stop reads that flag, ends in `failed` and drops the attempt.
    case Phase::failed: return drive(connectingState(), {Event::failed(attemptA()), Event::stopped(attemptA())});
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  throw std::logic_error("unknown phase");
}

// Every event carries attempt A, so it is the state's own attempt whenever there is one,
// and every time lies at `now`, so every time guard passes.
const std::array<Event, 10>& eventsOfEveryCase() {
  // The order here defines the columns of the table below, so moving an entry means moving a
  // column in every row. For refreshEvidence the first time is the handshake and the last one the
  // observation.
  static const std::array<Event, 10> events = {
      Event::tunnelEstablished(attemptA(), now),
      Event::serviceVerified(attemptA(), origin, now),
      Event::signedIn(attemptA(), now),
      Event::refreshEvidence(attemptA(), now, origin, now),
      Event::signedOut(attemptA()),
      Event::stopped(attemptA()),
      Event::failed(attemptA()),
      Event::begin(),
      Event::cancel(),
      Event::revoke(),
  };
  return events;
}

// What one event should lead to: a phase if accepted, an error if refused. Exactly one of the two
// is set, and the error is looked at first.
struct Outcome {
  std::optional<Phase> phase;
  std::optional<TovelErrorCode> error;
};

// Wraps a phase as an accepted outcome, so the table can mix it with the error constants below.
Outcome to(Phase phase) { return {phase, std::nullopt}; }
const Outcome stale{std::nullopt, TovelErrorCode::staleObservation};
const Outcome invalid{std::nullopt, TovelErrorCode::invalidTransition};
const Outcome notApproved{std::nullopt, TovelErrorCode::notApproved};
const Outcome revokedDevice{std::nullopt, TovelErrorCode::revokedDevice};

// List all ten outcomes: a shorter list still compiles and leaves the rest with neither phase nor
// error.
struct Row {
  Phase phase;
  std::array<Outcome, 10> outcomes;  // in the order of eventsOfEveryCase()
};

// Pins which error wins as well as which phase follows. Without an attempt, events that carry one
// are stale because the attempt is checked first; `stopped` is the exception, as it reports any
// mismatch as invalid. While disconnecting the attempt still matches, so tunnelEstablished fails
// on the phase and is invalid, whereas refreshEvidence and signedOut report a wrong phase as
// stale. In the revoked row the check ahead of the handlers answers for everything but revoke.
TEST(ConnectionState, PhaseByEventTable) {
  const Outcome toRevoked = to(Phase::revoked);
  const Outcome toDisconnecting = to(Phase::disconnecting);
  const Outcome toConnecting = to(Phase::connecting);
  // tunnelEstablished, serviceVerified, signedIn, refreshEvidence, signedOut, stopped, failed, begin, cancel, revoke
  const std::vector<Row> table = {
      {Phase::unpaired,
       {stale, stale, stale, stale, stale, invalid, stale, notApproved, invalid, toRevoked}},
      {Phase::awaitingApproval,
       {stale, stale, stale, stale, stale, invalid, stale, notApproved, invalid, toRevoked}},
      {Phase::disconnected,
       {stale, stale, stale, stale, stale, invalid, stale, toConnecting, invalid, toRevoked}},
      {Phase::connecting,
       {to(Phase::checkingService), invalid, invalid, stale, stale, invalid, toDisconnecting, invalid, toDisconnecting,
        toRevoked}},
      {Phase::checkingService,
       {invalid, to(Phase::signInRequired), invalid, stale, stale, invalid, toDisconnecting, invalid, toDisconnecting,
        toRevoked}},
      {Phase::signInRequired,
       {invalid, invalid, to(Phase::ready), to(Phase::signInRequired), stale, invalid, toDisconnecting, invalid,
        toDisconnecting, toRevoked}},
      {Phase::ready,
       {invalid, invalid, invalid, to(Phase::ready), to(Phase::signInRequired), invalid, toDisconnecting, invalid,
        toDisconnecting, toRevoked}},
      {Phase::disconnecting,
       {invalid, invalid, invalid, stale, stale, to(Phase::disconnected), toDisconnecting, invalid, invalid,
        toRevoked}},
      {Phase::revoked,
       {revokedDevice, revokedDevice, revokedDevice, revokedDevice, revokedDevice, revokedDevice, revokedDevice,
        revokedDevice, revokedDevice, toRevoked}},
      {Phase::failed, {stale, stale, stale, stale, stale, invalid, stale, toConnecting, invalid, toRevoked}},
  };
  ASSERT_EQ(table.size(), 10u);  // one row per phase

  for (const auto& row : table) {
    const ConnectionState before = reach(row.phase);
    // Ends the test if the builder missed its phase, because the row's expectations would then be
    // compared with the wrong state.
    ASSERT_EQ(before.phase, row.phase);
    for (std::size_t column = 0; column < row.outcomes.size(); ++column) {
      const Event& event = eventsOfEveryCase()[column];
      const Outcome& expected = row.outcomes[column];
      SCOPED_TRACE(testing::Message() << row.phase << " x " << event.name());
      // Each column starts from its own copy, so an accepted event can't influence the next one.
      ConnectionState state = before;
      if (expected.error) {
        // The offered id is fresh and random, so the equality check below would also notice if a
        // refused `begin` had stored it.
        EXPECT_TOVEL_ERROR(state.apply(event, now, Uuid::random()), *expected.error);
        EXPECT_EQ(state, before) << "a refused event changed the state";
      } else {
        state.apply(event, now, Uuid::random());
        EXPECT_EQ(state.phase, *expected.phase);
      }
    }
  }
}

// Covers the missing site and each of the three authorizations, and checks that a new state holds
// no attempt and no evidence.
TEST(ConnectionState, InitialPhaseFollowsTheSitesAuthorization) {
  const ConnectionState none = ConnectionState::initial();
  EXPECT_EQ(none.phase, Phase::unpaired);
  EXPECT_EQ(none.origin, std::nullopt);
  EXPECT_EQ(none.authorization, std::nullopt);
  // Compares whole states, so a field added later is covered as well.
  EXPECT_EQ(none, ConnectionState{});

  const std::vector<std::pair<DeviceAuthorization, Phase>> phases = {
      {DeviceAuthorization::pendingApproval, Phase::awaitingApproval},
      {DeviceAuthorization::approved, Phase::disconnected},
      {DeviceAuthorization::revoked, Phase::revoked},
  };
  for (const auto& [authorization, phase] : phases) {
    // A copy of the shared site with only its authorization changed, so a different phase can come
    // from nothing else.
    PairedSite site = approvedSite();
    site.authorization = authorization;
    const ConnectionState state = ConnectionState::initial(&site);
    EXPECT_EQ(state.phase, phase) << authorization;
    EXPECT_EQ(state.authorization, authorization);
    EXPECT_EQ(state.origin, site.configuration.httpsOrigin);
    EXPECT_EQ(state.attempt, std::nullopt);
    EXPECT_EQ(state.handshakeAt, std::nullopt);
    EXPECT_EQ(state.serviceAt, std::nullopt);
    EXPECT_FALSE(state.failedWhileActive);
  }
}

// Follows one attempt from a failed state to ready and through a refresh, with observation times
// that differ from now so that a stored clock value would be told apart from a stored event value.
TEST(ConnectionState, ANewAttemptStartsCleanAndTheConnectionRunsToReady) {
  ConnectionState state = reach(Phase::failed);
  state.failedWhileActive = true;
  // The way to `failed` clears the handshake, so an old one is planted by hand to show that
  // `begin` clears it on its own.
  state.handshakeAt = now - 500;
  const Uuid attempt = Uuid::random();
  state.apply(Event::begin(), now, attempt);
  EXPECT_EQ(state.attempt, attempt);
  EXPECT_FALSE(state.failedWhileActive);
  EXPECT_EQ(state.handshakeAt, std::nullopt);

  // From here on a different random id is offered with each event, and the last check shows that
  // the attempt from `begin` was kept.
  state.apply(Event::tunnelEstablished(attempt, now - 5), now, Uuid::random());
  EXPECT_EQ(state.handshakeAt, now - 5);
  state.apply(Event::serviceVerified(attempt, origin, now - 2), now, Uuid::random());
  EXPECT_EQ(state.serviceAt, now - 2);
  state.apply(Event::signedIn(attempt, now), now, Uuid::random());
  EXPECT_EQ(state.phase, Phase::ready);
  // The ages are 5 and 2 seconds, well inside the limits of 120 and 30.
  EXPECT_TRUE(state.isEvidenceFresh(now));

  // A minute later the service check from now - 2 would be 62 seconds old and no longer fresh. The
  // refresh replaces it with one of age 0 and a handshake of age 10.
  state.apply(Event::refreshEvidence(attempt, now + 50, origin, now + 60), now + 60, Uuid::random());
  EXPECT_EQ(state.phase, Phase::ready);
  EXPECT_EQ(state.handshakeAt, now + 50);
  EXPECT_EQ(state.serviceAt, now + 60);
  EXPECT_EQ(state.attempt, attempt);
}

// Both paths leave ready for disconnecting and lose their evidence; only the flag set by the
// failure makes the same stop event end in different phases.
TEST(ConnectionState, AFailureEndsInFailedAndACancelInDisconnected) {
  ConnectionState failed = readyState();
  failed.apply(Event::failed(attemptA()), now, Uuid::random());
  EXPECT_TRUE(failed.failedWhileActive);
  EXPECT_EQ(failed.handshakeAt, std::nullopt);
  EXPECT_EQ(failed.serviceAt, std::nullopt);
  failed.apply(Event::failed(attemptA()), now, Uuid::random());  // also accepted while disconnecting
  EXPECT_EQ(failed.phase, Phase::disconnecting);
  failed.apply(Event::stopped(attemptA()), now, Uuid::random());
  EXPECT_EQ(failed.phase, Phase::failed);
  EXPECT_EQ(failed.attempt, std::nullopt);

  // A cancelled attempt is still the tunnel's attempt, so its stop is accepted.
  ConnectionState cancelled = readyState();
  cancelled.apply(Event::cancel(), now, Uuid::random());
  EXPECT_EQ(cancelled.attempt, attemptA());
  // Evidence goes at the cancel itself, not at the stop that follows.
  EXPECT_EQ(cancelled.serviceAt, std::nullopt);
  EXPECT_FALSE(cancelled.failedWhileActive);
  cancelled.apply(Event::stopped(attemptA()), now, Uuid::random());
  EXPECT_EQ(cancelled.phase, Phase::disconnected);
}

// Failing first leaves an attempt and a set flag behind, so the test can show that revoke drops
// the former and keeps the latter.
TEST(ConnectionState, RevokeKeepsOriginAndIsTheOnlyEventLeft) {
  ConnectionState state = readyState();
  state.apply(Event::failed(attemptA()), now, Uuid::random());
  state.apply(Event::revoke(), now, Uuid::random());
  EXPECT_EQ(state.phase, Phase::revoked);
  EXPECT_EQ(state.authorization, DeviceAuthorization::revoked);
  EXPECT_EQ(state.attempt, std::nullopt);
  EXPECT_EQ(state.origin, origin);
  EXPECT_TRUE(state.failedWhileActive);

  const ConnectionState revoked = state;
  // A second revoke is accepted and changes nothing, so reporting a revocation twice does no harm
  // to the state.
  state.apply(Event::revoke(), now, Uuid::random());
  EXPECT_EQ(state, revoked);
  EXPECT_TOVEL_ERROR(state.apply(Event::begin(), now, Uuid::random()), TovelError::revokedDevice);
}

// Phase, origin and times are all right in these cases, so the foreign attempt is the only
// possible reason for the refusal.
TEST(ConnectionState, AnotherAttemptIsStaleEvenInTheRightPhase) {
  const Uuid other = Uuid::random();
  const std::vector<std::pair<ConnectionState, Event>> cases = {
      {connectingState(), Event::tunnelEstablished(other, now)},
      {checkingServiceState(), Event::serviceVerified(other, origin, now)},
      {signInRequiredState(), Event::signedIn(other, now)},
      {readyState(), Event::refreshEvidence(other, now, origin, now)},
      {readyState(), Event::signedOut(other)},
      {readyState(), Event::failed(other)},
  };
  for (const auto& [before, event] : cases) {
    ConnectionState state = before;
    EXPECT_TOVEL_ERROR(state.apply(event, now, Uuid::random()), TovelError::staleObservation);
    EXPECT_EQ(state, before);
  }
  // Kept apart from the list because `stopped` checks attempt and phase together and reports
  // invalidTransition for either.
  ConnectionState disconnecting = drive(connectingState(), {Event::cancel()});
  EXPECT_TOVEL_ERROR(disconnecting.apply(Event::stopped(other), now, Uuid::random()), TovelError::invalidTransition);
}

// One event at one moment: an empty `error` means the event must be accepted.
struct GuardCase {
  const char* name;
  // A function, not a state, so the starting state is built when the case runs and not while the
  // list is put together.
  std::function<ConnectionState()> before;
  Event event;
  std::int64_t at;  // the caller's now
  std::optional<TovelErrorCode> error;
};

// Pairs the last accepted value with the first refused one: an observation of 30 seconds passes
// and 31 fails, a handshake of 120 passes and 121 fails. The extreme values show that sign and
// order are checked before subtracting: with now at the minimum, an observation at 0 counts as
// future and is refused. The same kind of fault gives different errors by event: a wrong origin is
// invalidTransition for serviceVerified but staleObservation for refreshEvidence.
TEST(ConnectionState, TimeGuardBoundaries) {
  constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
  constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
  const Uuid a = attemptA();
  // The handshake of this state lies at now, so an event at now + 120 meets the handshake limit
  // exactly, while its own observation age is 0.
  const auto checkingAtNow = checkingServiceState;
  const std::vector<GuardCase> cases = {
      {"observation 30 s old", connectingState, Event::tunnelEstablished(a, now - 30), now, std::nullopt},
      {"observation 31 s old", connectingState, Event::tunnelEstablished(a, now - 31), now,
       TovelError::staleObservation},
      {"observation from the future", connectingState, Event::tunnelEstablished(a, now + 1), now,
       TovelError::staleObservation},
      {"negative observation", connectingState, Event::tunnelEstablished(a, -1), now, TovelError::staleObservation},
      {"observation at 0", connectingState, Event::tunnelEstablished(a, 0), 30, std::nullopt},
      {"observation at the earliest time", connectingState, Event::tunnelEstablished(a, minimum), maximum,
       TovelError::staleObservation},
      {"observation at the latest time", connectingState, Event::tunnelEstablished(a, maximum), maximum,
       std::nullopt},
      {"now at the earliest time", connectingState, Event::tunnelEstablished(a, 0), minimum,
       TovelError::staleObservation},
      {"service 120 s after the handshake", checkingAtNow, Event::serviceVerified(a, origin, now + 120), now + 120,
       std::nullopt},
      {"service 121 s after the handshake", checkingAtNow, Event::serviceVerified(a, origin, now + 121), now + 121,
       TovelError::invalidTransition},
      {"service observed before the handshake", checkingAtNow, Event::serviceVerified(a, origin, now - 1), now,
       TovelError::invalidTransition},
      {"origin differing in letter case", checkingAtNow,
       Event::serviceVerified(a, "https://Shop.example:3443", now), now, TovelError::invalidTransition},
      {"origin with a trailing slash", checkingAtNow, Event::serviceVerified(a, origin + "/", now), now,
       TovelError::invalidTransition},
      {"sign-in 30 s after the service", signInRequiredState, Event::signedIn(a, now + 30), now + 30, std::nullopt},
      {"sign-in 31 s after the service", signInRequiredState, Event::signedIn(a, now + 31), now + 31,
       TovelError::invalidTransition},
      {"sign-in observed before the service", signInRequiredState, Event::signedIn(a, now - 1), now,
       TovelError::invalidTransition},
      {"refresh with a 120 s old handshake", readyState, Event::refreshEvidence(a, now - 120, origin, now), now,
       std::nullopt},
      {"refresh with a 121 s old handshake", readyState, Event::refreshEvidence(a, now - 121, origin, now), now,
       TovelError::staleObservation},
      {"refresh with a handshake after the observation", readyState,
       Event::refreshEvidence(a, now + 1, origin, now), now, TovelError::staleObservation},
      {"refresh with a negative handshake", readyState, Event::refreshEvidence(a, -1, origin, now), now,
       TovelError::staleObservation},
      {"refresh naming another origin", readyState,
       Event::refreshEvidence(a, now, "https://shop.example", now), now, TovelError::staleObservation},
      {"refresh while connecting", connectingState, Event::refreshEvidence(a, now, origin, now), now,
       TovelError::staleObservation},
  };
  for (const auto& guard : cases) {
    SCOPED_TRACE(guard.name);
    const ConnectionState before = guard.before();
    ConnectionState state = before;
    if (guard.error) {
      EXPECT_TOVEL_ERROR(state.apply(guard.event, guard.at, Uuid::random()), *guard.error);
      EXPECT_EQ(state, before);
    } else {
      EXPECT_NO_THROW(state.apply(guard.event, guard.at, Uuid::random()));
      // Accepted events must leave a trace, so a refresh case has to use times other than the
      // stored ones; here the handshake moves from now to now - 120.
      EXPECT_NE(state, before);
    }
  }
}

// Checks the limits at reading time, apart from the guards on events: both ages must lie between 0
// and their limit, both ends included.
TEST(ConnectionState, EvidenceIsFreshOnlyWithinItsLimitsAndNeverFromTheFuture) {
  constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
  constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
  struct FreshCase {
    const char* name;
    std::int64_t handshakeAt;
    std::int64_t serviceAt;
    std::int64_t at;
    bool fresh;
  };
  // Handshake and service are pushed over their limits one at a time. The rows mixing minimum and
  // maximum have a distance too large for 64 bits and must still come out as not fresh. Equal
  // times at either extreme have age 0 and are fresh, as there is no rule against negative times
  // here.
  const std::vector<FreshCase> cases = {
      {"both at now", now, now, now, true},
      {"handshake 120 s, service 30 s", now - 120, now - 30, now, true},
      {"handshake 121 s", now - 121, now - 30, now, false},
      {"service 31 s", now - 120, now - 31, now, false},
      {"handshake in the future", now + 1, now, now, false},
      {"service in the future", now, now + 1, now, false},
      {"now at the earliest time", 0, 0, minimum, false},
      {"evidence at the earliest time", minimum, minimum, maximum, false},
      {"evidence at the latest time, now long before", maximum, maximum, minimum, false},
      {"everything at the latest time", maximum, maximum, maximum, true},
      {"everything at the earliest time", minimum, minimum, minimum, true},
  };
  for (const auto& c : cases) {
    // The times are written straight into a ready state, because the event guards would refuse
    // several of these combinations.
    ConnectionState state = readyState();
    state.handshakeAt = c.handshakeAt;
    state.serviceAt = c.serviceAt;
    EXPECT_EQ(state.isEvidenceFresh(c.at), c.fresh) << c.name;
  }

  // Both times stay at now and only the phase changes, so the phase alone must make the answer
  // false.
  for (const auto& phase : {Phase::connecting, Phase::checkingService, Phase::disconnecting}) {
    ConnectionState state = readyState();
    state.phase = phase;
    EXPECT_FALSE(state.isEvidenceFresh(now)) << phase;
  }
  ConnectionState withoutService = readyState();
  withoutService.serviceAt.reset();
  EXPECT_FALSE(withoutService.isEvidenceFresh(now));
  // Waiting for sign-in already counts, since the service has been checked by then.
  EXPECT_TRUE(signInRequiredState().isEvidenceFresh(now));
}

// Checks text and JSON in both directions for every phase, so a wrong or missing row in the name
// table shows up here.
TEST(ConnectionPhase, TextFormIsExactlyTheCaseName) {
  const std::vector<std::pair<Phase, const char*>> names = {
      {Phase::unpaired, "unpaired"},         {Phase::awaitingApproval, "awaitingApproval"},
      {Phase::disconnected, "disconnected"}, {Phase::connecting, "connecting"},
      {Phase::checkingService, "checkingService"}, {Phase::signInRequired, "signInRequired"},
      {Phase::ready, "ready"},               {Phase::disconnecting, "disconnecting"},
      {Phase::revoked, "revoked"},           {Phase::failed, "failed"},
  };
  for (const auto& [phase, name] : names) {
    EXPECT_EQ(rawValue(phase), name);
    EXPECT_EQ(connectionPhaseFromRawValue(name), phase);
    EXPECT_EQ(connectionPhaseFromJson(toJson(phase)), phase);
  }
  // Near misses: other letter case, a trailing space and the name of an event instead of a phase.
  // Nothing is trimmed or folded before the lookup.
  for (const char* text : {"Ready", "READY", "", "ready ", "signedIn"}) {
    EXPECT_EQ(connectionPhaseFromRawValue(text), std::nullopt) << text;
    // The text turns into a JSON string, so the type is right and only the name is unknown; the
    // number below covers the wrong type.
    EXPECT_THROW(connectionPhaseFromJson(text), DecodingError) << text;
  }
  EXPECT_THROW(connectionPhaseFromJson(3), DecodingError);
}

// The first three inequalities each change one value: handshake time, origin and attempt.
TEST(ConnectionEvent, EqualityComparesTheCaseAndEveryPayloadValue) {
  const Uuid a = Uuid::random();
  EXPECT_EQ(Event::refreshEvidence(a, 1, origin, 2), Event::refreshEvidence(a, 1, origin, 2));
  EXPECT_NE(Event::refreshEvidence(a, 1, origin, 2), Event::refreshEvidence(a, 2, origin, 2));
  EXPECT_NE(Event::refreshEvidence(a, 1, origin, 2), Event::refreshEvidence(a, 1, origin + "x", 2));
  EXPECT_NE(Event::refreshEvidence(a, 1, origin, 2), Event::refreshEvidence(Uuid::random(), 1, origin, 2));
  // These two carry the same attempt and nothing else, so only the kind of event can tell them
  // apart.
  EXPECT_NE(Event::stopped(a), Event::failed(a));
  EXPECT_NE(Event::signedOut(a), Event::stopped(a));
  EXPECT_EQ(Event::cancel(), Event::cancel());
  EXPECT_NE(Event::begin(), Event::cancel());
  EXPECT_EQ(Event::tunnelEstablished(a, 5).name(), "tunnelEstablished");
}

}  // namespace
}  // namespace tovel
