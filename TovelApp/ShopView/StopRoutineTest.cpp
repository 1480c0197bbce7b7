/*
 * Exercises the routine that stops a shop's connection, called directly, through the disconnect
 * action and through the quit step. The fixture starts a model with one approved shop, puts a live
 * attempt and fake resources straight into it, and then reads a shared event log to see what was
 * closed and in which order. Gates on the fake tunnel park a stop halfway, so tests can look at
 * the model in mid-stop or let several stops overlap. Spawned quits record how they ended, to be
 * looked up by index, while the harness runs the model's tasks until a condition holds.
 */
#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/Session/ConnectionEvent.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::EventLog;
using testsupport::ModelHarness;
using testsupport::Outcome;
using testsupport::recordOutcome;
using testsupport::TestPairing;

// Never returns by itself, so a handle on it that reads as cancelled shows that the model
// cancelled it.
co::Task<void> sleepForever(co::Clock& clock) {
  for (;;) co_await clock.sleepFor(std::chrono::seconds(5));
}

// An approved shop with a live attempt, as a connection leaves the model.
class StopRoutineTest : public ::testing::Test {
 protected:
  // The tunnel setting and the pairing are put in place before the harness starts the model.
  StopRoutineTest() {
    harness.tunnel->signedBuild = false;
    harness.pair(pairing, DeviceAuthorization::approved);
    model = harness.start();
  }

  // Drives the session coordinator directly, with no connect task and no call to the tunnel. The
  // log therefore stays empty, and a later stop adds its own entries alone. Both steps use the
  // same attempt id, which tests compare afterwards.
  void connect() {
    auto& sessions = ShopAppModelTesting::sessions(*model);
    (void)sessions.begin(harness.clock.unixSeconds(), attempt);
    (void)sessions.apply(ConnectionEvent::tunnelEstablished(attempt, harness.clock.unixSeconds()), site(),
                         harness.clock.unixSeconds());
  }

  // Everything a connected shop with an open console holds.
  void holdEverything() {
    connect();
    ShopAppModelTesting::setRemote(*model, harness.remoteSession(site(), "waitingApproval"));
    // The fixture keeps its own handle because the routine cancels the model's handle and then
    // replaces it with an empty one.
    monitor = co::spawn(harness.main.get(), sleepForever(harness.clock));
    ShopAppModelTesting::setMonitor(*model, monitor);
    ShopAppModelTesting::setBrowser(*model, std::make_shared<testsupport::FakeShopConsole>(harness.log),
                                    std::make_shared<testsupport::FakeWindow>(harness.log));
    ShopAppModelTesting::setClient(*model, std::make_shared<testsupport::FakeShopClient>(harness.log));
    // Gives the routine's reset to 0 something to clear.
    ShopAppModelTesting::setObservedAt(*model, harness.clock.unixSeconds());
  }

  Uuid site() const { return pairing.shop.siteID; }

  Outcome spawnOutcome(co::Task<void> body) {
    auto outcome = std::make_shared<Outcome>();
    // Held by shared pointer so that the Outcome the coroutine writes to stays in place when the
    // vector grows.
    outcomes.push_back(outcome);
    (void)co::spawn(harness.main.get(), recordOutcome(std::move(body), *outcome));
    // This is a copy taken at spawn time; the final result is read through outcome(n).
    return *outcome;
  }
  // The outcome of the n-th operation spawned.
  const Outcome& outcome(std::size_t n) const { return *outcomes.at(n); }
  // Returns the index for outcome(): the first quit of a test gets 0, the second gets 1.
  std::size_t spawnQuit() {
    (void)spawnOutcome(model->prepareToTerminate());
    return outcomes.size() - 1;
  }

  // Declared before the model, so it is destroyed after it.
  ModelHarness harness;
  TestPairing pairing{1};
  std::shared_ptr<ShopAppModel> model;
  Uuid attempt = Uuid::random();
  co::TaskHandle monitor;
  std::vector<std::shared_ptr<Outcome>> outcomes;
};

TEST_F(StopRoutineTest, TearsDownEverythingInItsOrder) {
  holdEverything();
  // Parks the stop inside the tunnel call, after the earlier teardown steps and before the stopped
  // event is applied.
  harness.tunnel->disconnectGate.hold();
  const auto quit = spawnQuit();
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  // The tunnel is asked only after the coordinator has recorded the stop.
  EXPECT_TRUE(model->sessions()->stopRequested());
  EXPECT_EQ(model->sessions()->state().phase, ConnectionPhase::disconnecting);
  // The attempt must outlive the stop request, since the closing stopped event is applied only if
  // it still matches.
  EXPECT_EQ(model->sessions()->activeAttempt(), attempt);
  EXPECT_FALSE(model->remote());
  EXPECT_TRUE(monitor.isCancelled());
  EXPECT_EQ(model->observedAt(), 0);
  EXPECT_FALSE(ShopAppModelTesting::hasBrowser(*model));
  EXPECT_FALSE(ShopAppModelTesting::hasClient(*model));

  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return outcome(quit).finished; });
  EXPECT_FALSE(outcome(quit).failure);
  EXPECT_EQ(*harness.log, (EventLog{"remote.pause", "browser.close", "window.close", "client.invalidate",
                                    "tunnel.disconnect", "tunnel.disconnected"}));
  EXPECT_FALSE(model->sessions()->activeAttempt()) << "stopped completed the stop";
  EXPECT_EQ(model->sessions()->state().phase, ConnectionPhase::disconnected);
  EXPECT_EQ(model->sessions()->selectedSiteID(), site()) << "the selection stays";
  EXPECT_FALSE(model->hasActiveWork());
}

// The coordinator is still asked to stop, but without an active attempt its state does not change
// and no stopped event follows. The tunnel is disconnected regardless.
TEST_F(StopRoutineTest, WithNothingLiveOnlyTheTunnelIsStopped) {
  const auto before = model->sessions()->state();
  co::runToCompletion(harness.main.get(), model->stopActiveSession());
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.disconnect", "tunnel.disconnected"}));
  EXPECT_EQ(model->sessions()->state(), before);
  EXPECT_FALSE(model->sessions()->stopRequested());
}

// The routine ignores the result of its own stop request, so an earlier request does not keep it
// from reaching the tunnel and applying the stopped event.
TEST_F(StopRoutineTest, AStopAlreadyRequestedIsCompleted) {
  connect();
  (void)ShopAppModelTesting::sessions(*model).stop(harness.clock.unixSeconds());
  co::runToCompletion(harness.main.get(), model->stopActiveSession());
  EXPECT_FALSE(model->sessions()->activeAttempt());
  EXPECT_FALSE(model->sessions()->stopRequested());
}

// The tunnel's exception leaves the routine before the stopped event, so the attempt stays live,
// while the resources moved out earlier are already gone.
TEST_F(StopRoutineTest, ATunnelThatDoesNotStopLeavesTheAttemptWithItsStopRequested) {
  holdEverything();
  harness.tunnel->disconnectFailure = std::make_exception_ptr(TovelError(TovelError::cleanupRequired));
  EXPECT_TOVEL_ERROR(co::runToCompletion(harness.main.get(), model->stopActiveSession()),
                     TovelError::cleanupRequired);
  EXPECT_EQ(model->sessions()->activeAttempt(), attempt);
  EXPECT_TRUE(model->sessions()->stopRequested());
  EXPECT_FALSE(model->remote());
  EXPECT_FALSE(ShopAppModelTesting::hasClient(*model));
  EXPECT_FALSE(ShopAppModelTesting::hasBrowser(*model));

  // The next run tries the whole routine again; what is gone is skipped.
  harness.tunnel->disconnectFailure = nullptr;
  harness.log->clear();
  co::runToCompletion(harness.main.get(), model->stopActiveSession());
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.disconnect", "tunnel.disconnected"}));
  EXPECT_FALSE(model->sessions()->activeAttempt());
}

TEST_F(StopRoutineTest, DisconnectShowsItsOutcomeAndEndsBusy) {
  connect();
  model->disconnect();
  // Busy is set inside the call itself, before the spawned task has run.
  EXPECT_TRUE(model->busy());
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->notice(), texts::disconnected);
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->sessions()->activeAttempt());

  // No attempt is left by now, yet the failure still surfaces because the tunnel is asked on every
  // run.
  harness.tunnel->disconnectFailure = std::make_exception_ptr(TovelError(TovelError::cleanupRequired));
  model->disconnect();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->error(), texts::cleanupRequired);
}

TEST_F(StopRoutineTest, DisconnectWhileBusyOnlyCancelsAConnectionBeingMade) {
  ShopAppModelTesting::setBusy(*model, true);
  model->disconnect();
  // Lets pending work run, so a stop spawned by mistake would appear in the log.
  harness.settle();
  EXPECT_TRUE(harness.log->empty()) << "busy with no connection being made";

  connect();  // phase checkingService
  ASSERT_TRUE(model->canCancelConnection());
  model->disconnect();
  // Two entries complete this stop, as no remote session, browser or client was set.
  harness.runUntil([&] { return harness.log->size() == 2; });
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.disconnect", "tunnel.disconnected"}));
}

TEST_F(StopRoutineTest, QuitCancelsBothTasksAndKeepsTheWindowBusyUntilTheStopEnds) {
  connect();
  harness.tunnel->disconnectGate.hold();
  harness.tunnel->prepareGate.hold();
  // A connection with its monitor, being cancelled by the user.
  const auto monitorTask = co::spawn(harness.main.get(), sleepForever(harness.clock));
  ShopAppModelTesting::setMonitor(*model, monitorTask);
  model->disconnect();
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  const auto running = model->task();

  const auto quit = spawnQuit();
  // Both runs are now parked in the tunnel, and both noted the same attempt before getting there.
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 2; });
  EXPECT_TRUE(running.isCancelled());
  EXPECT_TRUE(monitorTask.isCancelled());
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(model->preparingRuntime());

  harness.tunnel->disconnectGate.release();  // the disconnect's stop
  harness.settle();
  EXPECT_EQ(model->notice(), texts::disconnected) << "shown whatever the epoch";
  EXPECT_TRUE(model->busy()) << "the quit's epoch owns busy";
  harness.tunnel->disconnectGate.release(std::make_exception_ptr(TovelError(TovelError::cleanupRequired)));
  harness.runUntil([&] { return outcome(quit).finished; });
  // The quit passes the tunnel's failure on to its caller, but ends busy first.
  EXPECT_TOVEL_ERROR(std::rethrow_exception(outcome(quit).failure), TovelError::cleanupRequired);
  EXPECT_FALSE(model->busy());
}

// A task that ends while a quit's stop runs must leave the window disabled: a click
// on Connect then could start a tunnel just before the application terminates.
TEST_F(StopRoutineTest, TasksEndingDuringAQuitLeaveBusyToTheQuit) {
  connect();
  harness.tunnel->disconnectGate.hold();

  // A failing disconnect task overlapped by a quit.
  model->disconnect();
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  const auto firstQuit = spawnQuit();
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 2; });
  // Each release wakes one waiter, the earliest first, so this failure reaches the disconnect and
  // the quit stays parked. The attempt remains live.
  harness.tunnel->disconnectGate.release(std::make_exception_ptr(TovelError(TovelError::cleanupRequired)));
  harness.settle();
  EXPECT_EQ(model->error(), texts::cleanupRequired);
  EXPECT_TRUE(model->busy()) << "the failing disconnect left busy alone";

  // Two quits that overlap: the first to end leaves busy to the one still stopping.
  const auto secondQuit = spawnQuit();
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 2; });
  // Wakes the first quit, which completes the attempt. Its epoch was renewed by the second quit,
  // so its endBusy changes nothing.
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return outcome(firstQuit).finished; });
  EXPECT_FALSE(outcome(firstQuit).failure);
  EXPECT_TRUE(model->busy()) << "the second quit still stops the tunnel";
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return outcome(secondQuit).finished; });
  // The second quit noted the attempt before parking; on waking it finds none active, the
  // comparison fails and the stopped event is skipped.
  EXPECT_FALSE(outcome(secondQuit).failure) << "the attempt the first run completed is not stopped again";
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->sessions()->activeAttempt());
}

}  // namespace
}  // namespace tovel
