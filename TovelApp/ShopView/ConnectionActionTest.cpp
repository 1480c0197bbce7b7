/*
 * Runs whole connection attempts through ConnectionBench, whose model talks to fake shop clients,
 * a fake tunnel and a clock the tests move by hand. An attempt that gets as far as the tunnel
 * makes two clients: the first is for the direct LAN probe, the second checks the service through
 * the tunnel and is kept for the monitor. Tests tell them apart by the number already made.
 * Results are read from the event log, the recorded path selections and profiles, and the model's
 * published state. Gates stop a run at a chosen wait, where a test can cancel, quit or move the
 * clock before letting it go on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ConnectionBench.h"
#include "TovelApp/ShopView/testing/ExpectedSentences.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Session/ConnectionPhase.h"
#include "TovelMac/Runtime/UrlLoadingError.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ConnectionBench;
using testsupport::EventLog;
using testsupport::FakeShopClient;
using testsupport::requestNotCompletedSentence;
using Code = UrlLoadingError::Code;

std::exception_ptr urlError(Code code) { return std::make_exception_ptr(UrlLoadingError(code)); }
std::exception_ptr tovelError(TovelErrorCode errorCase) { return std::make_exception_ptr(TovelError(errorCase)); }

// The log without the shop's name after each client made.
EventLog calls(const EventLog& log) {
  EventLog out;
  // Calling rfind with position 0 can match at the start alone, so this is a test for a prefix.
  for (const auto& entry : log) out.push_back(entry.rfind("shopClients.make", 0) == 0 ? "shopClients.make" : entry);
  return out;
}

// The two parts of a path selection that are compared as a sequence; its failure and TLS
// observation are checked separately.
struct PathStep {
  LocalPathStage stage;
  std::int64_t attempts;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

std::vector<PathStep> pathSteps(const std::vector<LocalPathSelection>& selections) {
  std::vector<PathStep> out;
  for (const auto& selection : selections) out.push_back({selection.stage, selection.attempts});
  return out;
}

// Lets a failed comparison print its steps as stage/attempts.
std::ostream& operator<<(std::ostream& out, const PathStep& step) {
  return out << step.stage << "/" << step.attempts;
}

TEST(ConnectionAction, WithoutALanCandidateConnectsThroughTheTunnelAndStartsTheMonitor) {
  ConnectionBench bench;
  auto& model = *bench.model;
  ASSERT_TRUE(model.canStartConnection());
  bench.connect();

  // The first client is made and invalidated without a request in between. The second is made
  // before the tunnel connects but asked only afterwards, and the tunnel's state comes last,
  // because the handshake is judged once the service has answered.
  EXPECT_EQ(calls(*bench.harness.log),
            (EventLog{"shopClients.make", "tunnel.observe", "client.invalidate", "shopClients.make", "tunnel.connect",
                      "client.verifyConfiguration", "tunnel.state"}))
      << "no direct probe without a candidate";
  EXPECT_EQ(pathSteps(bench.harness.tunnel->pathSelections),
            (std::vector<PathStep>{{LocalPathStage::noPhysicalCandidate, 0}}));
  ASSERT_EQ(bench.harness.tunnel->connected.size(), 1u);
  const auto& profile = bench.harness.tunnel->connected.front();
  EXPECT_FALSE(profile.lanInterfaceIndex());
  EXPECT_EQ(profile.site().trust.siteID, bench.site());

  EXPECT_TRUE(bench.client(0).invalidated);
  EXPECT_FALSE(bench.client(1).invalidated) << "the tunnel's client is kept for the monitor";
  EXPECT_TRUE(ShopAppModelTesting::hasClient(model));
  ASSERT_TRUE(model.sessions());
  EXPECT_EQ(model.sessions()->activeSiteID(), bench.site());
  // The profile and the coordinator must carry the same attempt, since the later events are
  // matched to the run by it.
  EXPECT_EQ(model.sessions()->activeAttempt(), profile.attempt());
  EXPECT_EQ(model.sessions()->state().phase, ConnectionPhase::signInRequired);
  EXPECT_EQ(model.observedAt(), bench.harness.clock.unixSeconds());
  EXPECT_FALSE(model.monitor().isFinished());
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(model.busyMessage(), texts::workingWithShop);
  EXPECT_FALSE(model.error());
  EXPECT_FALSE(model.notice()) << "a connection sets no notice";
  EXPECT_TRUE(bench.harness.tunnel->serviceErrors.empty());
  EXPECT_EQ(model.connectionStatus(), texts::connectedSignInRequired);

  // Connected: the button does not start a second one.
  EXPECT_FALSE(model.canStartConnection());
  // The log is emptied so that a single call made by the refused start would show.
  bench.harness.log->clear();
  model.startConnection();
  bench.harness.settle();
  EXPECT_TRUE(bench.harness.log->empty());
}

TEST(ConnectionAction, ShowsTheTunnelsStagesAndTheApprovalNotice) {
  ConnectionBench bench;
  auto& model = *bench.model;
  auto& tunnel = *bench.harness.tunnel;
  // The true marks a stage that needs the person's approval, which sets the notice besides the
  // busy text.
  tunnel.connectStages = {{"Waiting for approval of the VPN component\u2026", true}};
  tunnel.connectGate.hold();
  model.startConnection();
  EXPECT_TRUE(model.busy());
  // Read before the loop runs: startConnection sets this text itself, and the tunnel's stage
  // replaces it later.
  EXPECT_EQ(model.busyMessage(), texts::checkingComponent);
  bench.harness.runUntil([&] { return tunnel.connectGate.waiting() == 1; });
  EXPECT_EQ(model.busyMessage(), "Waiting for approval of the VPN component\u2026");
  EXPECT_EQ(model.notice(), std::string(texts::approveTunnelService));
  EXPECT_TRUE(model.canCancelConnection());
  EXPECT_EQ(model.connectionStatus(), texts::connecting);

  tunnel.connectGate.release();
  bench.runToEnd();
  EXPECT_FALSE(model.error());
  EXPECT_EQ(model.sessions()->state().phase, ConnectionPhase::signInRequired);
}

TEST(ConnectionAction, LateStageReportsChangeNothing) {
  ConnectionBench bench;
  auto& model = *bench.model;
  auto& tunnel = *bench.harness.tunnel;
  tunnel.connectGate.hold();
  model.startConnection();
  bench.harness.runUntil([&] { return tunnel.connectGate.waiting() == 1; });
  // A copy of the callback, so it can still be called after the attempt has ended.
  const auto report = tunnel.connectProgress;
  model.disconnect();
  bench.runToEnd();
  ASSERT_EQ(model.notice(), std::string(texts::disconnected));

  // The tunnel client may still report from the cancelled attempt.
  const auto busyMessage = model.busyMessage();
  // With approval marked as needed, this report would overwrite both the busy text and the notice
  // if the epoch were not checked.
  report({"Starting the tunnel\u2026", true});
  EXPECT_EQ(model.busyMessage(), busyMessage);
  EXPECT_EQ(model.notice(), std::string(texts::disconnected));

  // Nor does a report keep the model or reach it once it is gone.
  std::weak_ptr<ShopAppModel> weak = bench.model;
  // A task that is still running holds the model through a shared pointer, so it has to end before
  // the reset or the weak pointer would not expire.
  bench.model->task().cancel();
  bench.harness.settle();
  bench.model.reset();
  EXPECT_TRUE(weak.expired());
  // With the model gone, lock() gives null and the callback returns at once.
  report({"Starting the tunnel\u2026", true});
  bench.model = bench.harness.start();
}

TEST(ConnectionAction, StartsOnlyForAnApprovedShopWithTheComponentReadyAndNothingRunning) {
  struct Case {
    const char* name;
    DeviceAuthorization authorization;
    bool signedBuild;
    bool startupReady;
    bool busy;
    bool liveAttempt;
  };
  const Case cases[] = {
      {"awaiting approval", DeviceAuthorization::pendingApproval, true, true, false, false},
      {"revoked", DeviceAuthorization::revoked, true, true, false, false},
      {"a build that may not use the VPN component", DeviceAuthorization::approved, false, true, false, false},
      {"the component not ready", DeviceAuthorization::approved, true, false, false, false},
      {"busy with another action", DeviceAuthorization::approved, true, true, true, false},
      {"an attempt already live", DeviceAuthorization::approved, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ModelHarness harness;
    const testsupport::TestPairing pairing(1);
    harness.pair(pairing, c.authorization);
    harness.tunnel->signedBuild = c.signedBuild;
    auto model = harness.start();
    // The work of start-up has to finish first, or its busy state would be mistaken for the one a
    // case sets.
    harness.runUntil([&] { return !model->busy(); });
    // A shop that is not approved never gets the check at start-up; make it ready by hand.
    ShopAppModelTesting::setStartupReady(*model, c.startupReady);
    // Begins an attempt in the coordinator alone, without a task, which is enough to close the
    // guard through hasActiveWork().
    if (c.liveAttempt) {
      (void)ShopAppModelTesting::sessions(*model).begin(harness.clock.unixSeconds(), halcyra::Uuid::random());
    }
    if (c.busy) ShopAppModelTesting::setBusy(*model, true);
    const bool canStart = model->canStartConnection();
    // The expected value is the busy flag itself: canStartConnection() does not look at busy_, so
    // that case is stopped by startConnection(), while the other five are stopped by the guard.
    EXPECT_EQ(canStart, c.busy) << "only busy leaves the guard itself open";
    harness.log->clear();
    model->startConnection();
    harness.settle();
    // Not even the look at the local network may happen, as a run would log that before it
    // connects.
    EXPECT_TRUE(harness.log->empty());
    EXPECT_EQ(model->busy(), c.busy);
    EXPECT_TRUE(harness.tunnel->connected.empty());
  }
}

TEST(ConnectionAction, TheDirectProbeRetriesOnlyTimeOutsAndMissingNetworks) {
  using S = LocalPathStage;
  // The paused time is what the whole connection takes on the fake clock. The fakes answer at
  // once, so it comes to 500 ms for each retry.
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> probeFailures;
    std::uint32_t interfaceIndex;
    std::vector<PathStep> steps;
    bool lanInProfile;
    std::chrono::milliseconds paused;
  };
  // Three attempts give seven records: the opening one, then a check and a rejection for each
  // attempt.
  const std::vector<PathStep> threeRejected = {{S::noPhysicalCandidate, 0}, {S::checkingHTTPS, 1},
                                               {S::httpsRejected, 1},       {S::checkingHTTPS, 2},
                                               {S::httpsRejected, 2},       {S::checkingHTTPS, 3},
                                               {S::httpsRejected, 3}};
  const std::vector<PathStep> oneRejected = {{S::noPhysicalCandidate, 0}, {S::checkingHTTPS, 1}, {S::httpsRejected, 1}};
  // Once the listed failures are used up, the next probe answers: two missing networks are
  // followed by a verified third attempt, after two pauses of 500 ms.
  const Case cases[] = {
      {"verified at once", {}, 3, {{S::noPhysicalCandidate, 0}, {S::checkingHTTPS, 1}, {S::verified, 1}}, true, 0ms},
      {"three time-outs",
       {urlError(Code::timedOut), urlError(Code::timedOut), urlError(Code::timedOut)},
       3,
       threeRejected,
       false,
       1000ms},
      {"no network twice, then verified",
       {urlError(Code::notConnectedToInternet), urlError(Code::notConnectedToInternet)},
       7,
       {{S::noPhysicalCandidate, 0},
        {S::checkingHTTPS, 1},
        {S::httpsRejected, 1},
        {S::checkingHTTPS, 2},
        {S::httpsRejected, 2},
        {S::checkingHTTPS, 3},
        {S::verified, 3}},
       true,
       1000ms},
      {"a pin refusal", {urlError(Code::serverCertificateUntrusted)}, 3, oneRejected, false, 0ms},
      {"another shop", {tovelError(TovelError::wrongShop)}, 3, oneRejected, false, 0ms},
      {"a time-out, then another shop",
       {urlError(Code::timedOut), tovelError(TovelError::wrongShop)},
       3,
       {{S::noPhysicalCandidate, 0}, {S::checkingHTTPS, 1}, {S::httpsRejected, 1}, {S::checkingHTTPS, 2},
        {S::httpsRejected, 2}},
       false,
       500ms},
      // The shop answers, but the index cannot go into a profile: a failed probe.
      {"an index the profile refuses", {}, 0x80000000u, oneRejected, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBench bench;
    bench.harness.tunnel->observation.querySucceeded = true;
    bench.harness.tunnel->observation.selectedInterfaceIndex = c.interfaceIndex;
    bench.harness.shopClients->configure = [&bench, &c](FakeShopClient& client) {
      // The callback runs before the new client joins the list, so an empty list means the first
      // client, the probe's. The second one gets no failures and answers at once.
      if (!bench.harness.shopClients->made.empty()) return;
      client.verifyFailures.assign(c.probeFailures.begin(), c.probeFailures.end());
      client.tls.stage = ShopTLSStage::verified;
    };
    // Each probe ends at once: all the time the probe takes is its pauses.
    const auto took = bench.connect(50ms);
    const auto& selections = bench.harness.tunnel->pathSelections;
    EXPECT_EQ(pathSteps(selections), c.steps);
    EXPECT_EQ(took, c.paused);
    ASSERT_EQ(bench.harness.tunnel->connected.size(), 1u);
    // The profile names the interface just when a probe was verified and make took the index.
    const auto& lan = bench.harness.tunnel->connected.front().lanInterfaceIndex();
    EXPECT_EQ(lan.has_value(), c.lanInProfile);
    if (c.lanInProfile) {
      EXPECT_EQ(*lan, c.interfaceIndex);
    }
    // Every probe ran with its own 3-second limit, on the probe's own client.
    std::size_t probes = 0;
    // The limit is part of the log entry. The later check through the tunnel is logged without a
    // number, so it is not counted here.
    for (const auto& entry : *bench.harness.log) probes += entry == "client.verifyConfiguration 3";
    // The last selection carries the number of the final attempt, for example 2 for a time-out
    // followed by another shop.
    EXPECT_EQ(probes, static_cast<std::size_t>(selections.back().attempts));
    EXPECT_TRUE(bench.client(0).invalidated);
    // Rejections carry the probe's error and TLS observation; checks carry neither.
    for (const auto& selection : selections) {
      EXPECT_EQ(selection.failure.has_value(), selection.stage == S::httpsRejected) << selection.stage;
      EXPECT_EQ(selection.tls.has_value(), selection.stage == S::httpsRejected || selection.stage == S::verified);
    }
    // The probe never fails the connection.
    EXPECT_FALSE(bench.model->error());
    EXPECT_EQ(bench.model->sessions()->state().phase, ConnectionPhase::signInRequired);
  }
}

TEST(ConnectionAction, TheServiceThroughTheTunnelHasNinetySecondsOnTheContinuousClock) {
  struct Case {
    const char* name;
    int failuresBeforeAnswer;  // one a second; -1: never answers
    std::chrono::seconds wallJump;
    bool connects;
  };
  // The service is checked once a second from 0 s on, so 40 failures put the answer at 40 s and 90
  // failures at exactly 90 s. That last check still counts, because the deadline is tested only
  // after a failure.
  const Case cases[] = {
      {"answers after 40 s", 40, 0s, true},
      {"answers at 90 s", 90, 0s, true},
      {"never answers", -1, 0s, false},
      // The wall clock stepping back must not keep a dead tunnel waiting for an hour ...
      {"never answers, the wall clock stepped back an hour", -1, -3600s, false},
      // ... nor stepping forward end the wait at once.
      {"answers after 40 s, the wall clock stepped forward an hour", 40, 3600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBench bench;
    auto& tunnel = *bench.harness.tunnel;
    bench.harness.shopClients->configure = [&bench, &c](FakeShopClient& client) {
      // One client made already means that this is the second, the one that checks the service.
      if (bench.harness.shopClients->made.size() != 1) return;
      // From 0 s to 90 s there are 91 checks, so 200 failures are more than a run can use up.
      const int failures = c.failuresBeforeAnswer < 0 ? 200 : c.failuresBeforeAnswer;
      for (int i = 0; i < failures; ++i) {
        // The 91st check (at 90 s) is told apart: it is the one the window must show.
        client.verifyFailures.push_back(i == 90 ? std::make_exception_ptr(ShopHTTPError::unavailable())
                                                : urlError(Code::cannotConnectToHost));
      }
    };
    // Holds the run just after the service has answered, so the time taken can be read before the
    // handshake is judged.
    tunnel.stateGate.hold();
    bench.model->startConnection();

    std::chrono::seconds took{0};
    bench.harness.settle();
    // Ends when the run fails or when the service has answered and the run waits at the gate. The
    // 300 s keep a run that does neither from looping for ever.
    while (bench.model->busy() && tunnel.stateGate.waiting() == 0 && took < 300s) {
      // The jump comes while the service is retried, after the deadline was set.
      if (took == 10s && c.wallJump != 0s) bench.harness.clock.setWall(bench.harness.clock.wallNow() + c.wallJump);
      bench.harness.clock.advance(1s);
      bench.harness.settle();
      ++took;
    }
    if (c.connects) {
      EXPECT_EQ(tunnel.stateGate.waiting(), 1u);
      EXPECT_EQ(took, std::chrono::seconds(c.failuresBeforeAnswer));
      // Set now, after the clock has moved: a handshake from the beginning of the wait would be 40
      // s old or more and be refused.
      bench.handshakeAgo(0);
      tunnel.stateGate.release();
      bench.runToEnd();
      EXPECT_FALSE(bench.model->error());
      EXPECT_EQ(bench.model->sessions()->state().phase, ConnectionPhase::signInRequired);
    } else {
      EXPECT_FALSE(bench.model->busy());
      // This holds with the wall clock stepped back an hour as well, since the deadline is kept on
      // the continuous clock.
      EXPECT_EQ(took, 90s);
      EXPECT_EQ(bench.model->error(), std::string(ShopHTTPError::unavailable().what())) << "the last check's error";
      EXPECT_EQ(tunnel.serviceErrors.size(), 1u);
      EXPECT_TRUE(std::count(bench.harness.log->begin(), bench.harness.log->end(), "tunnel.disconnect"));
      EXPECT_FALSE(bench.model->hasActiveWork());
    }
  }
}

TEST(ConnectionAction, RequiresAHandshakeAtMostThirtySecondsOld) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> age;  // none: no handshake at all
    bool connects;
  };
  // Both edges are covered: 30 passes and 31 fails. An age of -1 is below the limit too, so it
  // takes the separate test for a handshake later than now to refuse it.
  const Case cases[] = {
      {"now", 0, true},
      {"30 s old", 30, true},
      {"31 s old", 31, false},
      {"in the future", -1, false},
      {"none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBench bench;
    if (c.age) {
      bench.handshakeAgo(*c.age);
    } else {
      // Zero is below the 1 that connectShop asks for, so it counts as no handshake.
      bench.harness.tunnel->tunnelState->handshake = 0;
    }
    bench.connect();
    if (c.connects) {
      EXPECT_FALSE(bench.model->error());
      EXPECT_EQ(bench.model->sessions()->state().phase, ConnectionPhase::signInRequired);
      EXPECT_TRUE(bench.model->sessions()->state().isEvidenceFresh(bench.harness.clock.unixSeconds()));
    } else {
      EXPECT_EQ(bench.model->error(), requestNotCompletedSentence(TovelError::staleObservation));
      EXPECT_EQ(bench.model->lastRequestError(), ConnectionErrorCode::from(TovelError(TovelError::staleObservation)));
      EXPECT_FALSE(bench.model->hasActiveWork()) << "the stop routine ended the attempt";
      // The time is published after the handshake check, so a refused run leaves it at 0.
      EXPECT_EQ(bench.model->observedAt(), 0);
      EXPECT_FALSE(ShopAppModelTesting::hasClient(*bench.model));
      EXPECT_EQ(bench.model->sessions()->state().phase, ConnectionPhase::disconnected);
    }
    EXPECT_FALSE(bench.model->busy());
  }
}

TEST(ConnectionAction, ACancelledConnectionEndsWithoutASentence) {
  enum class Where { probe, tunnelStart, serviceCheck, probePause };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"during the direct probe", Where::probe},
      {"in the pause between probes", Where::probePause},
      {"while the tunnel starts", Where::tunnelStart},
      {"while the service is checked", Where::serviceCheck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBench bench;
    auto& tunnel = *bench.harness.tunnel;
    auto& model = *bench.model;
    const bool probes = c.where == Where::probe || c.where == Where::probePause;
    // The two probe cases need a LAN candidate. Without one the run skips the probing and goes on
    // to the tunnel, which is what the other two cases want.
    if (probes) tunnel.observation.selectedInterfaceIndex = 3;
    bench.harness.shopClients->configure = [&](FakeShopClient& client) {
      // Counts the clients made before this one: 0 is the probe's client, 1 the one that checks
      // the service.
      const auto n = bench.harness.shopClients->made.size();
      if (n == 0 && c.where == Where::probe) client.verifyGate.hold();
      if (n == 0 && c.where == Where::probePause) client.verifyFailures = {urlError(Code::timedOut)};
      if (n == 1 && c.where == Where::serviceCheck) client.verifyGate.hold();
    };
    if (c.where == Where::tunnelStart) tunnel.connectGate.hold();
    model.startConnection();
    bench.harness.runUntil([&] {
      switch (c.where) {
        case Where::probe: return !bench.harness.shopClients->made.empty() && bench.client(0).verifyGate.waiting() == 1;
        // The three records are the opening one, the first check and its rejection. After them the
        // retry's pause is the next wait.
        case Where::probePause: return tunnel.pathSelections.size() == 3;
        case Where::tunnelStart: return tunnel.connectGate.waiting() == 1;
        case Where::serviceCheck:
          return bench.harness.shopClients->made.size() == 2 && bench.client(1).verifyGate.waiting() == 1;
      }
      return false;
    });
    ASSERT_TRUE(model.canCancelConnection());
    if (probes) {
      EXPECT_EQ(model.busyMessage(), texts::checkingLocalNetwork);
    }
    model.disconnect();
    bench.runToEnd();

    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.notice(), std::string(texts::disconnected));
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(model.lastRequestError());
    EXPECT_TRUE(tunnel.serviceErrors.empty()) << "a superseded run records nothing";
    EXPECT_EQ(std::count(bench.harness.log->begin(), bench.harness.log->end(), "tunnel.disconnect"), 1)
        << "only the disconnect task stops";
    // A run cancelled while probing must not reach the tunnel; in the other two cases connect had
    // already been called once.
    EXPECT_EQ(tunnel.connected.size(), probes ? 0u : 1u);
    EXPECT_FALSE(model.hasActiveWork());
    EXPECT_FALSE(ShopAppModelTesting::hasClient(model));
    // Nothing of the old run comes back later.
    bench.harness.clock.advance(10s);
    bench.harness.settle();
    EXPECT_FALSE(model.error());
    EXPECT_EQ(tunnel.connected.size(), probes ? 0u : 1u);
  }
}

// Whatever ends a connection being made takes busy over from it: the busy line must
// show the new action's text, never the attempt's last stage, also in every later
// action that sets no text of its own.
TEST(ConnectionAction, NoActionAfterAnEndedAttemptShowsItsLastStage) {
  enum class Ender { cancel, failedQuit };
  struct Case {
    const char* name;
    Ender ender;
  };
  const Case cases[] = {
      {"Cancel connection", Ender::cancel},
      {"a quit whose stop fails", Ender::failedQuit},
  };
  const std::string stage = "Starting the VPN component\u2026";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBench bench;
    auto& model = *bench.model;
    auto& tunnel = *bench.harness.tunnel;
    tunnel.connectStages = {{stage, false}};
    tunnel.connectGate.hold();
    model.startConnection();
    bench.harness.runUntil([&] { return tunnel.connectGate.waiting() == 1; });
    ASSERT_EQ(model.busyMessage(), stage);

    // Holds the stop, so the busy text can be read while the cancel or the quit is still at work.
    tunnel.disconnectGate.hold();
    testsupport::Outcome quit;
    if (c.ender == Ender::cancel) {
      model.disconnect();
    } else {
      (void)co::spawn(bench.harness.main.get(), testsupport::recordOutcome(model.prepareToTerminate(), quit));
    }
    bench.harness.runUntil([&] { return tunnel.disconnectGate.waiting() == 1; });
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(model.busyMessage(), texts::workingWithShop) << "while it stops";
    // A gate released with an exception makes the waiting call fail; released with null it lets
    // the call succeed.
    tunnel.disconnectGate.release(c.ender == Ender::failedQuit ? tovelError(TovelError::cleanupRequired) : nullptr);
    bench.harness.runUntil([&] { return !model.busy(); });
    if (c.ender == Ender::failedQuit) {
      // The outcome is waited for separately, because the model no longer being busy does not by
      // itself mean that it has been recorded.
      bench.harness.runUntil([&] { return quit.finished; });
      EXPECT_TRUE(quit.failure);
    }
    EXPECT_EQ(model.busyMessage(), texts::workingWithShop) << "once it ended";

    // The next action that shows the resting text.
    tunnel.disconnectGate.hold();
    // A stage left behind by the ended attempt would show up again here.
    model.disconnect();
    bench.harness.runUntil([&] { return tunnel.disconnectGate.waiting() == 1; });
    EXPECT_EQ(model.busyMessage(), texts::workingWithShop) << "in the next disconnect";
    tunnel.disconnectGate.release();
    bench.harness.runUntil([&] { return !model.busy(); });
  }
}

TEST(ConnectionAction, AFailedRunIsRecordedStoppedAndShown) {
  struct Case {
    const char* name;
    std::exception_ptr stopFailure;
    std::string sentence;
  };
  const auto tunnelFailure = std::make_exception_ptr(PlatformError("NEVPNErrorDomain", 1));
  // The run's error has number 1 and the stop's has number 2, so the sentence tells which was
  // shown. When both fail it is neither of them, as cleanupRequired outweighs them.
  const Case cases[] = {
      {"the stop succeeds", nullptr,
       std::string(texts::couldNotConnectPrefix) + "NEVPNErrorDomain, 1" + std::string(texts::couldNotConnectSuffix)},
      {"the stop fails too", std::make_exception_ptr(PlatformError("NEVPNErrorDomain", 2)),
       std::string(texts::cleanupRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBench bench;
    auto& tunnel = *bench.harness.tunnel;
    tunnel.connectFailure = tunnelFailure;
    tunnel.disconnectFailure = c.stopFailure;
    bench.connect();
    EXPECT_EQ(bench.model->error(), c.sentence);
    ASSERT_EQ(tunnel.serviceErrors.size(), 1u);
    // Two exception pointers are equal when they refer to the same exception object, so an error
    // merely built alike would not pass.
    EXPECT_EQ(tunnel.serviceErrors.front(), tunnelFailure) << "the run's own error goes into the report";
    EXPECT_FALSE(bench.model->busy());
    EXPECT_EQ(bench.model->busyMessage(), texts::workingWithShop);
    EXPECT_FALSE(ShopAppModelTesting::hasClient(*bench.model));
    const auto& log = *bench.harness.log;
    const auto recorded = std::find(log.begin(), log.end(), "tunnel.recordServiceError");
    // The search starts at the record. If that entry is missing, it starts at the end, finds
    // nothing and fails as well.
    EXPECT_NE(std::find(recorded, log.end(), "tunnel.disconnect"), log.end()) << "recorded before the stop";
  }
}

TEST(ConnectionAction, AfterAFailureConnectStartsAFreshAttempt) {
  ConnectionBench bench;
  auto& tunnel = *bench.harness.tunnel;
  tunnel.connectFailure = std::make_exception_ptr(PlatformError("NEVPNErrorDomain", 1));
  bench.connect();
  ASSERT_TRUE(bench.model->error());
  // The stop after the failure must have ended the attempt, or hasActiveWork() would still close
  // the guard.
  ASSERT_TRUE(bench.model->canStartConnection());

  tunnel.connectFailure = nullptr;
  bench.connect();
  EXPECT_FALSE(bench.model->error()) << "a new connection clears the old sentence";
  ASSERT_EQ(tunnel.connected.size(), 2u);
  // A new identifier keeps anything that still belongs to the first attempt from passing for the
  // second.
  EXPECT_NE(tunnel.connected[0].attempt(), tunnel.connected[1].attempt());
  EXPECT_EQ(bench.model->sessions()->activeAttempt(), tunnel.connected[1].attempt());
  EXPECT_EQ(bench.model->sessions()->state().phase, ConnectionPhase::signInRequired);
}

TEST(ConnectionAction, AnOldClientIsInvalidatedAndAStaleCoordinatorReplaced) {
  ConnectionBench bench;
  auto old = std::make_shared<FakeShopClient>(bench.harness.log);
  // Stands for a client left over from before, such as the one a successful access request keeps
  // in the model.
  ShopAppModelTesting::setClient(*bench.model, old);
  bench.connect();
  EXPECT_TRUE(old->invalidated);
  // First in the log, because the old client is let go before the attempt makes its own.
  EXPECT_EQ(bench.harness.log->front(), "client.invalidate");
  EXPECT_FALSE(bench.model->error());
}

}  // namespace
}  // namespace tovel
