/*
 * Drives the connection monitor with fakes and a clock that moves only when a test advances it. A
 * ConnectedBench starts connected with an empty log; a test then scripts the fakes or holds a
 * gate, lets five seconds pass and compares phase, texts and logged calls. Scripts and gates must
 * be in place before the clock moves, because the pass runs as soon as its sleep ends. Holding a
 * gate freezes a pass or a stop halfway, which lets the tests look at the state in between.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ConnectionBench.h"
#include "TovelApp/ShopView/testing/ExpectedSentences.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Session/ConnectionPhase.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using halcyra::Uuid;
using testsupport::ConnectionBench;
using testsupport::FakeShopClient;
using testsupport::FakeShopConsole;
using testsupport::FakeWindow;
using testsupport::requestNotCompletedSentence;

// Counts exact matches. The cast makes the result unsigned, like the literals it is compared with.
std::size_t countOf(const testsupport::EventLog& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

// A shop connected through the tunnel, its monitor just started.
struct ConnectedBench : ConnectionBench {
  // Clearing the log drops the calls made while connecting, so later counts cover the monitor's
  // passes and stops alone.
  ConnectedBench() {
    connect();
    EXPECT_FALSE(model->error());
    harness.log->clear();
  }
  // The monitor's scope holds this client: failures scripted on it are the ones a pass meets.
  FakeShopClient& tunnelClient() { return client(1); }
  // Puts a console into the model in place of any earlier one. A nullopt cookie means no header at
  // all, "" an empty one; the monitor asks the shop about neither.
  std::shared_ptr<FakeShopConsole> openConsole(std::optional<std::string> cookie) {
    auto console = std::make_shared<FakeShopConsole>(harness.log);
    console->cookieHeader = std::move(cookie);
    ShopAppModelTesting::setBrowser(*model, console, std::make_shared<FakeWindow>(harness.log));
    return console;
  }
  ConnectionPhase phase() const { return model->sessions()->state().phase; }
};

TEST(ConnectionMonitor, FirstPassesFiveSecondsAfterTheConnectionAndEveryFiveSecondsThen) {
  ConnectedBench bench;
  // One millisecond short of the interval, so the advance by 1 ms below lands exactly on five
  // seconds.
  bench.harness.clock.advance(4999ms);
  bench.harness.settle();
  EXPECT_TRUE(bench.harness.log->empty()) << "no check at once";
  const auto connectedAt = bench.model->observedAt();

  bench.handshakeAgo(0);
  bench.harness.clock.advance(1ms);
  bench.harness.settle();
  // The whole log is compared, so order counts too: service first, then tunnel. With no console
  // open there is no cookie to read and no account to look up.
  EXPECT_EQ(*bench.harness.log, (testsupport::EventLog{"client.verifyConfiguration", "tunnel.state"}));
  EXPECT_EQ(bench.model->observedAt(), bench.harness.clock.unixSeconds());
  EXPECT_GT(bench.model->observedAt(), connectedAt);
  EXPECT_EQ(bench.model->sessions()->state().serviceAt, bench.harness.clock.unixSeconds())
      << "the evidence carries the pass's time";

  // Three further passes and the first one make the four counted below.
  for (int pass = 2; pass <= 4; ++pass) bench.nextPass();
  EXPECT_EQ(countOf(*bench.harness.log, "client.verifyConfiguration"), 4u);
  // Without an account a pass reports a sign-out only from the ready phase, so this phase stays as
  // it was.
  EXPECT_EQ(bench.phase(), ConnectionPhase::signInRequired);
  EXPECT_TRUE(bench.model->isObservationFresh());
  EXPECT_FALSE(bench.model->busy());
  EXPECT_FALSE(bench.model->error());
}

TEST(ConnectionMonitor, FollowsTheConsolesSignIn) {
  struct Case {
    const char* name;
    bool readyBefore;  // the member signed in on an earlier pass
    bool console;
    std::optional<std::string> cookie;
    enum { nobody, member, stranger } account;
    // Whether the pass should reach the account lookup, which takes a cookie that is not empty.
    bool shopAsked;
    ConnectionPhase after;
  };
  const Case cases[] = {
      {"no console", false, false, std::nullopt, Case::nobody, false, ConnectionPhase::signInRequired},
      {"a console without a cookie", false, true, std::nullopt, Case::nobody, false, ConnectionPhase::signInRequired},
      {"a console with an empty cookie", false, true, "", Case::nobody, false, ConnectionPhase::signInRequired},
      {"the member signs in", false, true, "session=abc", Case::member, true, ConnectionPhase::ready},
      {"the member stays signed in", true, true, "session=abc", Case::member, true, ConnectionPhase::ready},
      {"the member signed out at the shop", true, true, "session=abc", Case::nobody, true,
       ConnectionPhase::signInRequired},
      {"the console closed while signed in", true, false, std::nullopt, Case::nobody, false,
       ConnectionPhase::signInRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedBench bench;
    auto& client = bench.tunnelClient();
    // Ready is reached through a pass that finds the member's account, so these rows need one such
    // pass first.
    if (c.readyBefore) {
      auto console = bench.openConsole("session=abc");
      client.sessionAccount = bench.pairing.memberID;
      bench.nextPass();
      ASSERT_EQ(bench.phase(), ConnectionPhase::ready);
      // Removes the first console, so that the row alone decides whether one is open during the
      // pass under test. The recorded cookies are cleared for the same reason.
      ShopAppModelTesting::setBrowser(*bench.model, nullptr, nullptr);
      client.cookies.clear();
    }
    if (c.console) bench.openConsole(c.cookie);
    // With nullopt the shop answers the lookup but knows no account for the cookie, which counts
    // as signed out and not as a failure.
    client.sessionAccount = c.account == Case::member ? std::optional<Uuid>(bench.pairing.memberID) : std::nullopt;
    bench.nextPass();
    EXPECT_EQ(bench.phase(), c.after);
    // Comparing the whole list also proves that the shop was asked no more than once.
    EXPECT_EQ(client.cookies, c.shopAsked ? std::vector<std::string>{"session=abc"} : std::vector<std::string>{});
    EXPECT_FALSE(bench.model->error());
    // Losing the sign-in changes the phase but leaves the connection up.
    EXPECT_TRUE(bench.model->hasActiveWork());
  }
}

TEST(ConnectionMonitor, AFailingPassEndsTheConnectionWithItsSentence) {
  struct Case {
    const char* name;
    std::function<void(ConnectedBench&)> script;
    std::string sentence;
  };
  // The rows fail at different steps of a pass, in the order the pass takes them. A ShopHTTPError
  // shows its own text, while a TovelError is wrapped in the request sentence.
  const Case cases[] = {
      {"the shop stops answering",
       [](ConnectedBench& bench) {
         bench.tunnelClient().verifyFailures.push_back(std::make_exception_ptr(ShopHTTPError::unavailable()));
       },
       ShopHTTPError::unavailable().what()},
      {"the tunnel reports no state",
       [](ConnectedBench& bench) {
         bench.harness.tunnel->stateFailure = std::make_exception_ptr(TovelError(TovelError::wrongShop));
       },
       requestNotCompletedSentence(TovelError::wrongShop)},
      {"a handshake the coordinator finds stale", [](ConnectedBench& bench) { bench.handshakeAgo(200); },
       requestNotCompletedSentence(TovelError::staleObservation)},
      {"the console signed in to another account",
       [](ConnectedBench& bench) {
         bench.openConsole("session=abc");
         // A random id differs from the paired member's, so the pass throws wrongMember.
         bench.tunnelClient().sessionAccount = Uuid::random();
       },
       requestNotCompletedSentence(TovelError::wrongMember)},
      {"the account lookup fails",
       [](ConnectedBench& bench) {
         bench.openConsole("session=abc");
         bench.tunnelClient().sessionAccountFailures.push_back(
             std::make_exception_ptr(ShopHTTPError::invalidResponse()));
       },
       ShopHTTPError::invalidResponse().what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedBench bench;
    // Set before the script runs, so that the stale row can replace it with a handshake 200
    // seconds old.
    bench.handshakeAgo(0);
    c.script(bench);
    auto& tunnel = *bench.harness.tunnel;
    // Holds the stop that follows the failure, so the checks below see the model after the failed
    // event but before the tunnel is down.
    tunnel.disconnectGate.hold();
    bench.harness.clock.advance(5s);
    bench.harness.settle();
    auto& model = *bench.model;
    ASSERT_EQ(tunnel.disconnectGate.waiting(), 1u);
    EXPECT_TRUE(model.sessions()->state().failedWhileActive) << "the coordinator heard failed before the stop";
    EXPECT_TRUE(model.busy());
    tunnel.disconnectGate.release();
    bench.harness.settle();
    // The sentence is read after the release, because the failure is handed to the stop routine
    // and the stop has to end first.
    EXPECT_EQ(model.error(), c.sentence);
    EXPECT_TRUE(model.lastRequestError());
    EXPECT_EQ(countOf(*bench.harness.log, "tunnel.disconnect"), 1u);
    // The failure path publishes zero as the observation time, so nothing seen earlier still
    // passes for fresh.
    EXPECT_EQ(model.observedAt(), 0);
    EXPECT_FALSE(model.hasActiveWork());
    EXPECT_FALSE(model.busy());
    EXPECT_FALSE(ShopAppModelTesting::hasClient(model));
    EXPECT_FALSE(ShopAppModelTesting::hasBrowser(model));
    EXPECT_FALSE(model.monitor().isCancelled()) << "the stop routine did not cancel the failing monitor";
    // It ended: no further pass.
    bench.harness.log->clear();
    bench.nextPass();
    EXPECT_TRUE(bench.harness.log->empty());
  }
}

// Two failures meet here: the shop's, which starts the stop, and the tunnel's, which breaks it.
// The later one decides the text, since a tunnel that may still be up matters more to the user
// than the reason for stopping.
TEST(ConnectionMonitor, AStopThatFailsAfterAFailedPassShowsTheCleanupSentence) {
  ConnectedBench bench;
  bench.tunnelClient().verifyFailures.push_back(std::make_exception_ptr(ShopHTTPError::unavailable()));
  bench.harness.tunnel->disconnectFailure = std::make_exception_ptr(PlatformError("NEVPNErrorDomain", 2));
  bench.nextPass();
  EXPECT_EQ(bench.model->error(), std::string(texts::cleanupRequired));
  EXPECT_EQ(bench.model->lastRequestError(), ConnectionErrorCode::from(TovelError(TovelError::cleanupRequired)));
  // A failed stop must still release the window.
  EXPECT_FALSE(bench.model->busy());
}

// Disconnects while a pass is suspended at each of three awaits. However the pass then resumes, it
// finds itself cancelled and returns before it publishes, reports a failure or stops anything.
TEST(ConnectionMonitor, DisconnectingDuringAPassChangesNoText) {
  enum class Held { service, state, account };
  const std::pair<const char*, Held> cases[] = {
      {"at the service check", Held::service},
      {"at the tunnel state", Held::state},
      {"at the account lookup", Held::account},
  };
  for (const auto& [name, held] : cases) {
    SCOPED_TRACE(name);
    ConnectedBench bench;
    auto& tunnel = *bench.harness.tunnel;
    auto& client = bench.tunnelClient();
    testsupport::Gate* gate = held == Held::service ? &client.verifyGate
                              : held == Held::state ? &tunnel.stateGate
                                                    : &client.sessionAccountGate;
    // Without a cookie the pass would skip the lookup and never reach this gate.
    if (held == Held::account) bench.openConsole("session=abc");
    gate->hold();
    bench.nextPass();
    // Makes sure the pass is really suspended at the chosen step before the disconnect begins.
    ASSERT_EQ(gate->waiting(), 1u);
    const auto phaseBefore = bench.phase();
    bench.model->disconnect();
    bench.runToEnd();
    EXPECT_FALSE(bench.model->error());
    EXPECT_FALSE(bench.model->lastRequestError());
    EXPECT_EQ(bench.model->notice(), std::string(texts::disconnected));
    // One stop, the disconnect's own; a second would mean that the monitor had taken its failure
    // path as well.
    EXPECT_EQ(countOf(*bench.harness.log, "tunnel.disconnect"), 1u);
    EXPECT_EQ(bench.phase(), ConnectionPhase::disconnected) << "stopped, not failed (was " << phaseBefore << ")";
    EXPECT_FALSE(bench.model->busy());
  }
}

// Two stops overlap: the monitor's after its failure and the quit's. Each tries to end the busy
// state, but the monitor does so with the epoch from before the quit, which no longer counts.
TEST(ConnectionMonitor, AQuitDuringTheFailurePathKeepsTheWindowBusyUntilItsStopEnds) {
  ConnectedBench bench;
  auto& tunnel = *bench.harness.tunnel;
  bench.tunnelClient().verifyFailures.push_back(std::make_exception_ptr(ShopHTTPError::unavailable()));
  tunnel.disconnectGate.hold();
  bench.nextPass();
  ASSERT_EQ(tunnel.disconnectGate.waiting(), 1u) << "the failing pass is stopping the tunnel";
  EXPECT_TRUE(bench.model->busy());

  testsupport::Outcome quit;
  (void)co::spawn(bench.harness.main.get(), testsupport::recordOutcome(bench.model->prepareToTerminate(), quit));
  // Two waiters mean that both stops have reached the tunnel, so the releases below can end them
  // one at a time.
  bench.harness.runUntil([&] { return tunnel.disconnectGate.waiting() == 2; });

  // The monitor's stop ends first and shows its sentence ...
  tunnel.disconnectGate.release();
  bench.harness.settle();
  EXPECT_EQ(bench.model->error(), ShopHTTPError::unavailable().what());
  // ... but the quit still stops: the window must not take a Connect now.
  EXPECT_TRUE(bench.model->busy());
  EXPECT_FALSE(quit.finished);

  // Lets the quit's own stop through; only its end may clear busy.
  tunnel.disconnectGate.release();
  bench.harness.runUntil([&] { return quit.finished; });
  EXPECT_FALSE(quit.failure);
  EXPECT_FALSE(bench.model->busy());
}

}  // namespace
}  // namespace tovel
