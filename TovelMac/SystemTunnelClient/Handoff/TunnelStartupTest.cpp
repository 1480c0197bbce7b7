/*
 * Exercises the start-up state machine, mostly on a fake clock. A fixture records start routine
 * calls and completions as text, and a table then runs each operation in each stage and compares
 * stage, error, completions and starts. Separate tests follow longer sequences: cleanup before a
 * new start, stops that overtake the start-up, and callbacks that call back in. The last group
 * uses the system clock to let the real timer thread compete with an envelope.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartup.h"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/FakeTunnelClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/FixedAttempts.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using halcyra::Bytes;
using Stage = TunnelStartupStage;
using testsupport::attemptA;
using testsupport::attemptB;
using testsupport::errorName;
using testsupport::thrownBy;

// What the engine might fail with; its name in the tables is "engine 7".
std::exception_ptr engineError() { return std::make_exception_ptr(PlatformError("engine", 7)); }

// Members are public: the table's operations below work on them.
class TunnelStartupTest : public ::testing::Test {
 public:
  // Uses whatever clock the fixture holds now, so a test that wants a new clock must replace it
  // before calling this.
  void makeStartup(TunnelClock::Duration keyWait) { startup = std::make_unique<TunnelStartup>(keyWait, clock); }

  // Starts an attempt with callbacks that log into starts and completions, then fetches its offer
  // for goodEnvelope. If begin throws, the last line is not reached and offer keeps its former
  // value.
  void begin(const TunnelProfile& profile) {
    startup->begin(
        profile,
        [this](TunnelStartupRequest request) {
          // Each start in the fixture's tests thus also proves that the opened key is the one that
          // was sealed.
          EXPECT_EQ(request.key.bytes(), device.privateKey);
          starts.push_back(request.profile.attempt().upperText());
          if (onStart) onStart(request);
        },
        [this](std::exception_ptr error) {
          // Logged before the hook runs, so a hook that begins another attempt finds its own
          // completion already in the list.
          completions.push_back(errorName(error));
          if (onCompletion) onCompletion(error);
        });
    offer = startup->offer(TunnelKeyHandoff::binding(profile)).value();
  }

  // Sealed to the latest offer, or to an unrelated one when none was made.
  Bytes goodEnvelope() {
    // Lets the accept operations run in stages where no offer was made: accept gets a real
    // envelope and must refuse it because of the stage.
    if (offer.empty()) {
      TunnelKeyHandoff stray(clock);
      offer = stray.offer(profileA);
    }
    return TunnelKeyHandoff::seal(device.privateKey.bytes(), profileA, offer);
  }
  Bytes badEnvelope() {
    // Changes a single bit of the sealed part and encodes the envelope again, so the outer form
    // stays intact and the refusal comes from opening it. The index needs more than 30 sealed
    // bytes.
    auto envelope = TunnelKeyHandoff::Envelope::decode(goodEnvelope());
    envelope.sealed[30] ^= 0x01;
    return envelope.canonicalEncoding();
  }
  std::string report() const { return encodeJson(startup->report().toJson()); }
  // Drops what the setup logged, so that later checks see only the calls made by the operation
  // under test.
  void forget() {
    starts.clear();
    completions.clear();
  }

  // The order of the members matters: startup is built from clock, and the profiles from device,
  // so both must be declared first.
  std::shared_ptr<testsupport::FakeTunnelClock> clock = std::make_shared<testsupport::FakeTunnelClock>();
  testsupport::HandoffTestDevice device{1};
  TunnelProfile profileA = device.profile(attemptA);
  TunnelProfile profileB = device.profile(attemptB);
  std::unique_ptr<TunnelStartup> startup = std::make_unique<TunnelStartup>(20s, clock);
  Bytes offer;
  std::vector<std::string> starts;
  std::vector<std::string> completions;
  std::function<void(const TunnelStartupRequest&)> onStart;
  std::function<void(std::exception_ptr)> onCompletion;
};

// Brings the state machine into a stage for attempt A the way the provider would.
void reach(TunnelStartupTest& test, Stage stage) {
    auto& s = *test.startup;
    switch (stage) {
      case Stage::idle:
        break;
      case Stage::waitingForKey:
        test.begin(test.profileA);
        break;
      case Stage::keyAccepted:
      case Stage::applyingSettings:
      case Stage::startingEngine:
        test.begin(test.profileA);
        s.accept(test.goodEnvelope());
        // startingEngine is reached through applyingSettings, so in both stages routesCleared is
        // already false.
        if (stage != Stage::keyAccepted) s.advance(attemptA, Stage::applyingSettings);
        if (stage == Stage::startingEngine) s.advance(attemptA, Stage::startingEngine);
        break;
      case Stage::running:
        test.begin(test.profileA);
        s.accept(test.goodEnvelope());
        s.finish(attemptA, nullptr);
        break;
      // Because the start-up is still pending, a following stopped must produce a completion; from
      // running it would not.
      case Stage::stopping:  // with the start-up still pending
        test.begin(test.profileA);
        s.accept(test.goodEnvelope());
        s.beginStop(attemptA);
        break;
      // Stopped before any key arrived: settings were not applied and the engine result is clean,
      // so both a new begin and markRoutesCleared succeed from here.
      case Stage::stopped:
        test.begin(test.profileA);
        s.beginStop(attemptA);
        s.stopped(attemptA, nullptr);
        break;
      // finish is called while the key is still awaited. engineStopped stays false, which is why
      // markRoutesCleared is refused in this stage although begin is allowed.
      case Stage::failed:  // the engine never ran, so it never stopped either
        test.begin(test.profileA);
        s.finish(attemptA, engineError());
        break;
    }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with its own
  // checks.
  ASSERT_EQ(s.report().stage, stage);
  test.forget();
}

struct Operation {
  const char* name;
  std::function<void(TunnelStartupTest&)> run;
  // One cell per stage, in the stage order: ", "-separated tokens. "=" leaves the stage
  // unchanged, a stage name is the stage after, "!x" the error thrown, ">x" a
  // completion with that error ("none" for success), "start" a call of the start routine.
  std::array<const char*, 9> cells;
};

// The position in this array selects the cell of an operation, so the two orders must agree.
constexpr std::array<Stage, 9> everyStage = {Stage::idle,    Stage::waitingForKey, Stage::keyAccepted,
                                             Stage::applyingSettings, Stage::startingEngine, Stage::running,
                                             Stage::stopping, Stage::stopped,       Stage::failed};

// Also used for markRoutesCleared, which refuses with the same error.
const char* const refusedBegin = "=, !cleanupRequired";
const char* const noKeyAwaited = "=, !invalidTransition";
// A clean stop while the start-up is pending ends in stopped, yet the completion gets an error
// since no tunnel was started.
const char* const stoppedEarly = "stopped, >invalidTransition";
const char* const stopFailed = "failed, >engine 7";

// Rows without a completion in a cell matter as much as those with one: stopped in running changes
// the stage but must not complete a second time. The operations act on attempt A, apart from
// begin, which uses B so that a new start cannot be mistaken for the old one.
const Operation operations[] = {
    {"begin another attempt",
     [](auto& t) { t.begin(t.profileB); },
     {"waitingForKey", refusedBegin, refusedBegin, refusedBegin, refusedBegin, refusedBegin, refusedBegin,
      "waitingForKey", "waitingForKey"}},
    {"accept a good envelope",
     [](auto& t) { t.startup->accept(t.goodEnvelope()); },
     {noKeyAwaited, "keyAccepted, start", noKeyAwaited, noKeyAwaited, noKeyAwaited, noKeyAwaited, noKeyAwaited,
      noKeyAwaited, noKeyAwaited}},
    {"accept an envelope that does not open",
     [](auto& t) { t.startup->accept(t.badEnvelope()); },
     {noKeyAwaited, "failed, >invalidEnvelope, !invalidEnvelope", noKeyAwaited, noKeyAwaited, noKeyAwaited,
      noKeyAwaited, noKeyAwaited, noKeyAwaited, noKeyAwaited}},
    {"the key wait ends",
     [](auto& t) { t.clock->advance(20s); },
     {"=", "failed, >providerUnavailable", "=", "=", "=", "=", "=", "=", "="}},
    {"advance to applyingSettings",
     [](auto& t) { t.startup->advance(attemptA, Stage::applyingSettings); },
     {"=", "applyingSettings", "applyingSettings", "applyingSettings", "applyingSettings", "=", "=", "=", "="}},
    {"advance to startingEngine",
     [](auto& t) { t.startup->advance(attemptA, Stage::startingEngine); },
     {"=", "startingEngine", "startingEngine", "startingEngine", "startingEngine", "=", "=", "=", "="}},
    {"advance to running",
     [](auto& t) { t.startup->advance(attemptA, Stage::running); },
     {"=", "=", "=", "=", "=", "=", "=", "=", "="}},
    {"finish",
     [](auto& t) { t.startup->finish(attemptA, nullptr); },
     {"=", "running, >none", "running, >none", "running, >none", "running, >none", "=", "=", "=", "="}},
    {"finish with an error",
     [](auto& t) { t.startup->finish(attemptA, engineError()); },
     {"=", "failed, >engine 7", "failed, >engine 7", "failed, >engine 7", "failed, >engine 7", "=", "=", "=", "="}},
    {"beginStop",
     [](auto& t) { t.startup->beginStop(attemptA); },
     {"=", "stopping", "stopping", "stopping", "stopping", "stopping", "stopping", "stopping", "stopping"}},
    {"stopped",
     [](auto& t) { t.startup->stopped(attemptA, nullptr); },
     {"=", stoppedEarly, stoppedEarly, stoppedEarly, stoppedEarly, "stopped", stoppedEarly, "stopped", "stopped"}},
    {"stopped with an error",
     [](auto& t) { t.startup->stopped(attemptA, engineError()); },
     {"=", stopFailed, stopFailed, stopFailed, stopFailed, "failed", stopFailed, "failed", "failed"}},
    {"engineStopped",
     [](auto& t) { t.startup->engineStopped(attemptA, nullptr); },
     {"=", "=", "=", "=", "=", "=", "=", "=", "="}},
    {"engineStopped with an error",
     [](auto& t) { t.startup->engineStopped(attemptA, engineError()); },
     {"=", "=", "=", "=", "=", "=", "=", "=", "="}},
    {"markRoutesCleared",
     [](auto& t) { t.startup->markRoutesCleared(attemptA); },
     {refusedBegin, refusedBegin, refusedBegin, refusedBegin, refusedBegin, refusedBegin, refusedBegin, "=",
      refusedBegin}},
};

// The defaults describe a call that throws nothing and triggers no callback, so a cell names only
// what differs.
struct Expected {
  Stage stage;
  std::string thrown = "none";
  std::vector<std::string> completions;
  std::vector<std::string> starts;
};

// Turns one cell into the expected result. "failed, >invalidEnvelope, !invalidEnvelope" from
// waitingForKey gives stage failed, one completion and one thrown error, both named
// invalidEnvelope. Tokens may come in any order, since each kind fills its own member.
Expected expectedFrom(std::string_view cell, Stage from) {
  Expected expected;
  expected.stage = from;
  while (!cell.empty()) {
    const auto end = cell.find(", ");
    const auto token = cell.substr(0, end);
    // Skips the two characters of the separator; after the last token the cell becomes empty and
    // the loop ends.
    cell = end == std::string_view::npos ? std::string_view() : cell.substr(end + 2);
    if (token == "=") continue;
    if (token.starts_with('!')) {
      expected.thrown = std::string(token.substr(1));
    } else if (token.starts_with('>')) {
      expected.completions.emplace_back(token.substr(1));
    } else if (token == "start") {
      // The table's accept operations are for attempt A, so a start is expected under its
      // identifier.
      expected.starts.push_back(attemptA.upperText());
    } else {
      const auto stage = tunnelStartupStageFromRawValue(token);
      // A misspelt token fails the test here instead of passing as an unchanged stage.
      EXPECT_TRUE(stage) << "no stage " << token;
      expected.stage = stage.value_or(from);
    }
  }
  return expected;
}

// Runs 15 operations in 9 stages, 135 combinations, each on its own state machine.
TEST_F(TunnelStartupTest, EveryOperationInEveryStage) {
  for (const auto& operation : operations) {
    for (std::size_t i = 0; i < everyStage.size(); ++i) {
      const Stage from = everyStage[i];
      SCOPED_TRACE(std::string(operation.name) + " in " + std::string(rawValue(from)));
      // The clock comes first because makeStartup passes it on. A new one also leaves behind the
      // timers of the previous combination, which would otherwise fire when the key wait is
      // advanced.
      clock = std::make_shared<testsupport::FakeTunnelClock>();
      makeStartup(20s);
      // Without this, goodEnvelope could seal to an offer made by the previous combination's
      // start-up.
      offer.clear();
      reach(*this, from);
      const auto expected = expectedFrom(operation.cells[i], from);

      EXPECT_EQ(thrownBy([&] { operation.run(*this); }), expected.thrown);
      EXPECT_EQ(startup->report().stage, expected.stage);
      EXPECT_EQ(completions, expected.completions);
      EXPECT_EQ(starts, expected.starts);
    }
  }
}

// Uses a stage in which the same calls for attempt A would have an effect, and passes errors that
// would leave a lasting cleanup failure if they were recorded. Comparing whole reports catches a
// change in any reported member.
TEST_F(TunnelStartupTest, CallsForAnotherAttemptChangeNothing) {
  begin(profileA);
  startup->accept(goodEnvelope());
  startup->advance(attemptA, Stage::applyingSettings);
  forget();
  const auto before = report();
  startup->advance(attemptB, Stage::startingEngine);
  startup->finish(attemptB, nullptr);
  startup->finish(attemptB, engineError());
  startup->beginStop(attemptB);
  startup->stopped(attemptB, engineError());
  startup->engineStopped(attemptB, engineError());
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptB); }), "cleanupRequired");
  // markRoutesCleared is the one call that throws on a foreign attempt; the others return
  // silently.
  EXPECT_EQ(report(), before);
  EXPECT_TRUE(completions.empty());
}

TEST_F(TunnelStartupTest, TheKeyWaitIsClamped) {
  struct Case {
    TunnelClock::Duration given;
    TunnelClock::Duration behavesAs;
  };
  // Values below, above and inside the range. A given -5 s acts as 1 ms, 25 s as 20 s, and 5 s
  // stays as it is.
  for (const auto& c : {Case{0ns, 1ms}, Case{-5s, 1ms}, Case{25s, 20s}, Case{60s, 20s}, Case{5s, 5s}}) {
    SCOPED_TRACE(std::to_string(std::chrono::nanoseconds(c.given).count()) + " ns");
    clock = std::make_shared<testsupport::FakeTunnelClock>();
    makeStartup(c.given);
    // The completions list lives in the fixture and would otherwise carry over from the previous
    // case.
    forget();
    begin(profileA);
    // Stops one nanosecond short of the limit and then steps onto it, so a wait that is too short
    // or too long fails the case.
    clock->advance(c.behavesAs - 1ns);
    EXPECT_EQ(startup->report().stage, Stage::waitingForKey);
    clock->advance(1ns);
    EXPECT_EQ(startup->report().stage, Stage::failed);
    EXPECT_EQ(completions, std::vector<std::string>{"providerUnavailable"});
  }
}

TEST_F(TunnelStartupTest, NoKeyInTime) {
  begin(profileA);
  clock->advance(20s);
  // engineStopped is false since begin reset it and no stop was reported. routesCleared is still
  // true, as no settings were applied.
  EXPECT_EQ(report(),
            R"({"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","engineStopped":false,)"
            R"("failure":{"code":1,"domain":"com.halcyra.tovel.handoff"},"failureStage":"waitingForKey",)"
            R"("routesCleared":true,"stage":"failed"})");
  EXPECT_EQ(completions, std::vector<std::string>{"providerUnavailable"});
  // The offer went with it.
  EXPECT_FALSE(startup->offer(TunnelKeyHandoff::binding(profileA)));
  // The envelope is sealed to the offer that has expired; the stage check refuses it before any
  // attempt to open it.
  EXPECT_EQ(thrownBy([&] { startup->accept(goodEnvelope()); }), "invalidTransition");
}

TEST_F(TunnelStartupTest, TheOfferIsServedForItsBindingOnly) {
  EXPECT_EQ(report(), R"({"engineStopped":true,"routesCleared":true,"stage":"idle"})");
  EXPECT_FALSE(startup->offer(TunnelKeyHandoff::binding(profileA)));
  begin(profileA);
  EXPECT_EQ(startup->offer(TunnelKeyHandoff::binding(profileA)), offer);
  // Asked twice on purpose: reading the offer does not use it up.
  EXPECT_EQ(startup->offer(TunnelKeyHandoff::binding(profileA)), offer);
  EXPECT_FALSE(startup->offer(TunnelKeyHandoff::binding(profileB)));
  EXPECT_FALSE(startup->offer(""));

  // A second begin is refused and the first start-up goes on.
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "cleanupRequired");
  EXPECT_EQ(startup->offer(TunnelKeyHandoff::binding(profileA)), offer);
  startup->accept(goodEnvelope());
  EXPECT_EQ(starts, std::vector<std::string>{attemptA.upperText()});
  // The start routine here does not call finish, so the start-up is still pending; the offer is
  // withheld because the key is no longer awaited.
  EXPECT_FALSE(startup->offer(TunnelKeyHandoff::binding(profileA)));
}

TEST_F(TunnelStartupTest, AProfileInvalidNowChangesNothing) {
  // Moves the wall clock back so that the profile's own validation fails, which begin runs before
  // it takes the lock.
  clock->setUnixNow(testsupport::TestPairing::now - 100);
  EXPECT_EQ(thrownBy([&] { begin(profileA); }), "invalidSignature");
  EXPECT_EQ(report(), R"({"engineStopped":true,"routesCleared":true,"stage":"idle"})");
  // The exception comes before the key wait is scheduled, so no timer may be left behind.
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(TunnelStartupTest, AppliedSettingsNeedACleanStopAndClearedRoutes) {
  begin(profileA);
  startup->accept(goodEnvelope());
  startup->advance(attemptA, Stage::applyingSettings);
  EXPECT_FALSE(startup->report().routesCleared);
  startup->finish(attemptA, engineError());
  EXPECT_EQ(report(),
            R"({"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","engineStopped":false,)"
            R"("failure":{"code":7,"domain":"other"},"failureStage":"applyingSettings",)"
            R"("routesCleared":false,"stage":"failed"})");

  // Walks through the conditions for a new start one at a time. Here the routes are not cleared,
  // and they cannot be marked so because the engine has not been reported stopped.
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "cleanupRequired");
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptA); }), "cleanupRequired");
  // No beginStop came before it: stopped needs only the matching attempt, and takes the stage from
  // failed to stopped.
  startup->stopped(attemptA, nullptr);
  // A clean engine stop alone is not enough; the routes flag still blocks the start.
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "cleanupRequired");
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptB); }), "cleanupRequired");
  startup->markRoutesCleared(attemptA);
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "none");
  // A new start clears the old failure but remembers nothing of it as cleanup.
  EXPECT_EQ(report(),
            R"({"attempt":"FEDCBA98-7654-4321-8FED-CBA987654321","engineStopped":false,)"
            R"("routesCleared":true,"stage":"waitingForKey"})");
}

TEST_F(TunnelStartupTest, RoutesAreNotClearedWhileRunning) {
  begin(profileA);
  startup->accept(goodEnvelope());
  startup->advance(attemptA, Stage::applyingSettings);
  startup->advance(attemptA, Stage::startingEngine);
  startup->finish(attemptA, nullptr);
  EXPECT_EQ(completions, std::vector<std::string>{"none"});
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptA); }), "cleanupRequired");
  // Now the engine counts as stopped, so the refusal below rests on the stage alone, which is
  // still running.
  startup->engineStopped(attemptA, nullptr);
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptA); }), "cleanupRequired");
}

TEST_F(TunnelStartupTest, AFailedEngineStopBlocksEveryLaterStart) {
  begin(profileA);
  startup->accept(goodEnvelope());
  startup->advance(attemptA, Stage::applyingSettings);
  startup->finish(attemptA, nullptr);
  startup->beginStop(attemptA);
  startup->stopped(attemptA, engineError());
  // There is no "failure" member because the start itself succeeded; the error of the stop appears
  // only as cleanupFailure.
  EXPECT_EQ(report(),
            R"({"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cleanupFailure":{"code":7,"domain":"other"},)"
            R"("engineStopped":false,"routesCleared":false,"stage":"failed"})");
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptA); }), "cleanupRequired");
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "cleanupRequired");

  // Even an engine that later reports a clean stop does not lift it for this process.
  startup->engineStopped(attemptA, nullptr);
  // Brings the stage to stopped and engineStopped to true, so the recorded cleanup failure is the
  // one thing that keeps markRoutesCleared refusing.
  startup->stopped(attemptA, nullptr);
  EXPECT_EQ(thrownBy([&] { startup->markRoutesCleared(attemptA); }), "cleanupRequired");
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "cleanupRequired");
  EXPECT_EQ(startup->report().cleanupFailure, (ConnectionErrorCode{"other", 7}));

  // The same when the failure comes without a change of stage.
  clock = std::make_shared<testsupport::FakeTunnelClock>();
  // A new object is needed because the cleanup failure cannot be lifted from the old one.
  makeStartup(20s);
  begin(profileA);
  startup->beginStop(attemptA);
  startup->stopped(attemptA, nullptr);
  // Before this call the stop was clean and a new begin would have been accepted; this late error
  // alone blocks it.
  startup->engineStopped(attemptA, engineError());
  EXPECT_EQ(startup->report().stage, Stage::stopped);
  EXPECT_EQ(thrownBy([&] { begin(profileB); }), "cleanupRequired");
}

TEST_F(TunnelStartupTest, AStopBeforeTheKeyEndsTheStartUp) {
  begin(profileA);
  startup->beginStop(attemptA);
  // The offer is gone at once.
  EXPECT_FALSE(startup->offer(TunnelKeyHandoff::binding(profileA)));
  // The envelope fits the offer that was made, so the refusal shows that the stage decides, not
  // the envelope.
  EXPECT_EQ(thrownBy([&] { startup->accept(goodEnvelope()); }), "invalidTransition");
  startup->stopped(attemptA, nullptr);
  // The completion comes from stopped, not from beginStop, and reports an error although the
  // engine stopped cleanly.
  EXPECT_EQ(completions, std::vector<std::string>{"invalidTransition"});
  EXPECT_EQ(startup->report().stage, Stage::stopped);
  // The key wait has nothing left to end.
  clock->advance(20s);
  EXPECT_EQ(completions.size(), 1u);
}

TEST_F(TunnelStartupTest, ALateFailureWhileStoppingIsRecordedOnce) {
  begin(profileA);
  startup->accept(goodEnvelope());
  startup->advance(attemptA, Stage::startingEngine);
  startup->beginStop(attemptA);
  startup->finish(attemptA, engineError());
  // A second, different error, so the checks below can tell whether the first one was overwritten.
  startup->finish(attemptA, std::make_exception_ptr(TovelError(TovelError::restartRequired)));
  // While stopping, finish records the failure but leaves the completion to stopped.
  EXPECT_TRUE(completions.empty());
  auto current = startup->report();
  EXPECT_EQ(current.failureStage, Stage::stopping);
  EXPECT_EQ(current.failure, (ConnectionErrorCode{"other", 7}));
  EXPECT_EQ(current.stage, Stage::stopping);

  startup->stopped(attemptA, nullptr);
  // The completion gets the outcome of the stop, not the recorded "engine 7", which is found only
  // in the report.
  EXPECT_EQ(completions, std::vector<std::string>{"invalidTransition"});
  // routesCleared is true because the test goes straight to startingEngine; only applyingSettings
  // turns it off.
  EXPECT_EQ(report(),
            R"({"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","engineStopped":true,)"
            R"("failure":{"code":7,"domain":"other"},"failureStage":"stopping",)"
            R"("routesCleared":true,"stage":"stopped"})");
}

// Nests accept, the start routine, finish, the completion and a new begin on one thread. The mutex
// is not recursive, so holding it across a callback would hang this test.
TEST_F(TunnelStartupTest, CallbacksMayCallBackIn) {
  // The start routine drives the start-up to its end from inside accept; the completion
  // then reads the report and, after a failed start, begins the next attempt.
  onStart = [this](const TunnelStartupRequest& request) {
    startup->advance(request.profile.attempt(), Stage::startingEngine);
    startup->finish(request.profile.attempt(), engineError());
  };
  std::vector<Stage> seenByCompletion;
  onCompletion = [&](std::exception_ptr) {
    seenByCompletion.push_back(startup->report().stage);
    // Only the first completion begins another attempt; without the condition the time-out of B
    // would try to start B again.
    if (seenByCompletion.size() == 1) begin(profileB);
  };
  begin(profileA);
  startup->accept(goodEnvelope());
  EXPECT_EQ(completions, std::vector<std::string>{"engine 7"});
  // When accept returns, attempt A has failed and B is already waiting, so accept must not touch
  // the stage after it has called the start routine.
  EXPECT_EQ(startup->report().stage, Stage::waitingForKey);
  EXPECT_EQ(startup->report().attempt, attemptB);

  // The key wait's completion, run by the clock, may call in as well.
  clock->advance(20s);
  EXPECT_EQ(completions, (std::vector<std::string>{"engine 7", "providerUnavailable"}));
  // Both completions see failed, which shows that the stage is set before the callback runs.
  EXPECT_EQ(seenByCompletion, (std::vector<Stage>{Stage::failed, Stage::failed}));
}

TEST(TunnelStartupSystemClock, TheKeyWaitEndsOnTheTimerThread) {
  testsupport::HandoffTestDevice device;
  TunnelStartup startup(0ns);  // 1 ms on the real monotonic clock
  std::promise<std::string> seen;
  startup.begin(
      device.profile(attemptA), [](TunnelStartupRequest) {},
      [&](std::exception_ptr error) {
        // Calling back in from the timer thread: the lock is not held here.
        seen.set_value(errorName(error) + " " + std::string(rawValue(startup.report().stage)));
      });
  auto outcome = seen.get_future();
  // The limit turns a completion that does not come into a test failure instead of an endless
  // wait.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "providerUnavailable failed");
}

TEST(TunnelStartupSystemClock, AnEnvelopeRacingTheKeyWaitHasOneOutcome) {
  // With a 1 ms key wait the timer thread and the envelope meet in either order; each
  // start-up must end exactly once, with the key started or with the time-out.
  testsupport::HandoffTestDevice device;
  const auto profile = device.profile(attemptA);
  for (int round = 0; round < 100; ++round) {
    TunnelStartup startup(1ms);
    std::promise<std::string> ended;
    // A plain bool is enough: the start routine runs inside accept, on this thread, and the timer
    // thread does not touch it.
    bool ranStart = false;
    startup.begin(
        profile,
        [&](TunnelStartupRequest request) {
          ranStart = true;
          // Finishing inside the start routine sets the promise before accept returns.
          startup.finish(request.profile.attempt(), nullptr);
        },
        [&](std::exception_ptr error) { ended.set_value(errorName(error)); });
    // The offer is gone already when the timer won before this line.
    const auto offer = startup.offer(TunnelKeyHandoff::binding(profile));
    // Without an offer there is nothing to seal to, so an empty JSON object stands in. It is not
    // parsed, because accept checks the stage first.
    const auto envelope = offer ? TunnelKeyHandoff::seal(device.privateKey.bytes(), profile, *offer) : Bytes{'{', '}'};
    const auto thrown = thrownBy([&] { startup.accept(envelope); });
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto completion = outcome.get();
    // Exactly two outcomes are allowed. If accept took the lock first, the key starts the tunnel
    // and the timer finds another stage; if the timer did, accept throws and the time-out is the
    // completion. A second completion would make set_value throw.
    if (ranStart) {
      EXPECT_EQ(thrown, "none");
      EXPECT_EQ(completion, "none");
    } else {
      EXPECT_EQ(thrown, "invalidTransition");
      EXPECT_EQ(completion, "providerUnavailable");
    }
  }
}

TEST_F(TunnelStartupTest, AReleasedStartupIsNotKeptByItsTimers) {
  begin(profileA);
  // Destroys the state while its timer is still scheduled; the fixture keeps the clock alive on
  // its own.
  startup.reset();
  // Past the 20 s wait, so the timer runs, fails to lock its weak pointer and drops out without
  // calling the completion.
  clock->advance(30s);
  EXPECT_TRUE(completions.empty());
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace tovel
