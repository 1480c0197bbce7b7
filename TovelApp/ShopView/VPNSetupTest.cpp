/*
 * Follows the set-up of the VPN component through success, failure, cancellation and replacement
 * by a newer attempt. A gate in the fake tunnel holds the preparation open, so a test can look at
 * the model halfway and then choose the outcome by releasing the gate with or without an
 * exception. The harness runs the event loop until a condition holds, or settles it when the point
 * is that nothing more happens. Checks on the event log show how many preparations were really
 * begun.
 */
#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelMac/Runtime/CancellationError.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::EventLog;
using testsupport::ModelHarness;
using testsupport::TestPairing;

// The flag in each stage says whether the model should offer the approval; only the second one
// asks for it.
const TunnelStage checking{"Checking the Linux VPN component\u2026", false};
const TunnelStage approval{"Waiting for approval in the system\u2019s authentication prompt\u2026", true};
const TunnelStage stoppingPrevious{"Finishing the previous VPN session\u2026", false};

// A shop exists, so start-up runs the check; each test drives that check.
class VPNSetupTest : public ::testing::Test {
 protected:
  VPNSetupTest() {
    harness.registerShop("Harbour", 1);
    // Held before the model starts, because start-up begins the preparation by itself and could
    // otherwise finish before a test looks.
    harness.tunnel->prepareGate.hold();
  }

  void startAndWait() {
    model = harness.start();
    // Once the preparation waits at the gate, the scripted stages have been reported and the model
    // shows the last of them.
    harness.runUntil([&] { return harness.tunnel->prepareGate.waiting() == 1; });
  }

  ModelHarness harness;
  std::shared_ptr<ShopAppModel> model;
};

TEST_F(VPNSetupTest, SuccessMarksTheComponentReady) {
  // The approval stands in the middle so that the following stage has a hint to clear.
  harness.tunnel->stages = {checking, approval, stoppingPrevious};
  startAndWait();
  EXPECT_EQ(model->busyMessage(), stoppingPrevious.text) << "each stage is the busy text";
  EXPECT_FALSE(model->runtimeNeedsApproval()) << "the stage after the approval clears the hint";
  harness.tunnel->prepareGate.release();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_TRUE(model->startupReady());
  EXPECT_FALSE(model->preparingRuntime());
  EXPECT_FALSE(model->runtimeNeedsApproval());
  EXPECT_EQ(model->notice(), texts::componentReady);
  // The last stage's text must not outlive the busy state; ending it puts the general text back.
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
  EXPECT_FALSE(model->error());
}

TEST_F(VPNSetupTest, WaitingForApprovalShowsTheHintUntilTheSetupFails) {
  harness.tunnel->stages = {checking, approval};
  startAndWait();
  EXPECT_EQ(model->busyMessage(), approval.text);
  EXPECT_TRUE(model->runtimeNeedsApproval());
  // This error sets the hint itself, whatever the last stage said.
  harness.tunnel->prepareGate.release(std::make_exception_ptr(TovelError(TovelError::componentApprovalRequired)));
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_TRUE(model->runtimeNeedsApproval()) << "the window keeps offering the approval";
  EXPECT_EQ(model->error(), texts::componentApprovalRequired);
  EXPECT_FALSE(model->startupReady());
  EXPECT_FALSE(model->preparingRuntime());
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
}

TEST_F(VPNSetupTest, OtherFailuresShowTheirSentenceAndKeepTheLastStagesHint) {
  // Only the approval stage is scripted, so the hint is already on when an unrelated error ends
  // the set-up; that error path does not touch it.
  harness.tunnel->stages = {approval};
  startAndWait();
  harness.tunnel->prepareGate.release(std::make_exception_ptr(TovelError(TovelError::componentActivationTimedOut)));
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->error(), texts::componentActivationTimedOut);
  EXPECT_TRUE(model->runtimeNeedsApproval()) << "as the last stage left it";
  EXPECT_EQ(model->lastRequestError(), ConnectionErrorCode::from(TovelError(TovelError::componentActivationTimedOut)));
}

TEST_F(VPNSetupTest, APreparationEndingInCancellationIsANoticeNotAnError) {
  startAndWait();
  // Nobody cancelled the task here: the exception comes from the preparation itself, and the epoch
  // is still current, so the coroutine publishes the notice.
  harness.tunnel->prepareGate.release(std::make_exception_ptr(CancellationError()));
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->notice(), texts::stoppedWaitingForSetup);
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->lastRequestError());
}

TEST_F(VPNSetupTest, CancellingMakesTheLaterOutcomeInert) {
  harness.tunnel->stages = {approval};
  startAndWait();
  // A copy of the handle is taken first, so the test can follow this very task after the cancel.
  const auto setupTask = model->task();
  model->cancelVPNSetup();
  EXPECT_TRUE(setupTask.isCancelled());
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->preparingRuntime());
  EXPECT_FALSE(model->startupReady());
  EXPECT_TRUE(model->runtimeNeedsApproval()) << "kept on cancel";
  EXPECT_EQ(model->notice(), texts::stoppedWaitingForSetup);
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
  // The state is checked again once the coroutine has really ended, since a late result could
  // still overwrite it.
  harness.runUntil([&] { return setupTask.isFinished(); });
  EXPECT_FALSE(model->error()) << "the cancelled preparation's failure is not shown";
  EXPECT_EQ(model->notice(), texts::stoppedWaitingForSetup);
  model->cancelVPNSetup();  // not preparing: nothing happens
  // One entry shows that neither cancel started another preparation.
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.prepare"}));
}

TEST_F(VPNSetupTest, ASupersededSetupLeavesTheNewerOnesTexts) {
  // Preparations that run on to their end whatever is cancelled.
  auto gate = std::make_shared<testsupport::Gate>(false);
  gate->hold();
  VPNSetup setup;
  setup.available = true;
  // The gate is captured by value and shared, so both attempts wait at the same one and the test
  // can release them in turn.
  setup.prepare = [gate](ModelTunnel::Progress) -> co::Task<void> { co_await gate->pass(); };
  model = harness.start(setup);
  harness.runUntil([&] { return gate->waiting() == 1; });
  model->cancelVPNSetup();
  // Cancelling cleared the busy state, so a second set-up may start while the first preparation
  // still waits.
  model->setUpVPN();
  harness.runUntil([&] { return gate->waiting() == 2; });

  // Ends the older preparation with an error; its epoch is out of date, so the coroutine leaves
  // without showing it or ending the newer one's busy state.
  gate->release(std::make_exception_ptr(TovelError(TovelError::restartRequired)));
  harness.settle();
  EXPECT_TRUE(model->busy()) << "the newer setup still runs";
  EXPECT_TRUE(model->preparingRuntime());
  EXPECT_EQ(model->busyMessage(), texts::checkingComponent);
  EXPECT_FALSE(model->error());
  // The notice from the cancel was cleared when the newer set-up began, and the older one must not
  // bring it back.
  EXPECT_FALSE(model->notice());
  EXPECT_FALSE(model->lastRequestError());

  // Now the newer preparation ends, and its result does count.
  gate->release();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_TRUE(model->startupReady());
  EXPECT_EQ(model->notice(), texts::componentReady);
}

TEST_F(VPNSetupTest, GuardsOfSetUp) {
  startAndWait();
  // The start-up preparation is still held at the gate, so this call must return at once.
  model->setUpVPN();  // busy
  harness.tunnel->prepareGate.release();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.prepare"}));

  // Active work: an unfinished remote setup.
  ShopAppModelTesting::setRemote(*model, harness.remoteSession(*model->selected(), "waitingApproval"));
  model->setUpVPN();
  harness.settle();
  // The one entry is still that of start-up; the model was idle, so the unfinished remote setup
  // alone stopped the call.
  EXPECT_EQ(harness.log->size(), 1u);
  ShopAppModelTesting::setRemote(*model, nullptr);

  ModelHarness unsigned_;
  unsigned_.registerShop("Harbour", 1);
  // Must be set before start, since the start-up preparation depends on it too; the empty log at
  // the end covers both that and the explicit call.
  unsigned_.tunnel->signedBuild = false;
  auto other = unsigned_.start();
  other->setUpVPN();
  unsigned_.settle();
  EXPECT_FALSE(other->busy());
  EXPECT_TRUE(unsigned_.log->empty());
}

TEST_F(VPNSetupTest, ProgressAfterANewerEpochOrAfterTheModelIsGoneIsIgnored) {
  // A preparation that keeps its callback and reports later.
  ModelTunnel::Progress kept;
  VPNSetup setup;
  setup.available = true;
  auto gate = std::make_shared<testsupport::Gate>();
  gate->hold();
  setup.prepare = [&kept, gate](ModelTunnel::Progress progress) -> co::Task<void> {
    // The copy outlives the coroutine, so the test can report stages at moments of its own
    // choosing.
    kept = progress;
    co_await gate->pass();
  };
  harness.tunnel->prepareGate.open();
  model = harness.start(setup);
  harness.runUntil([&] { return gate->waiting() == 1; });
  // Shows that the kept callback works while its epoch is current; without this the later silence
  // would prove nothing.
  kept(approval);
  EXPECT_EQ(model->busyMessage(), approval.text);
  model->cancelVPNSetup();
  // Had this stage been accepted, it would have changed the text and also cleared the hint, so
  // both are checked.
  kept(checking);
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
  EXPECT_TRUE(model->runtimeNeedsApproval());
  // The coroutine holds a strong pointer to the model, so it has to finish before the reset below
  // can destroy it.
  gate->release();
  harness.settle();
  std::weak_ptr<ShopAppModel> weak = model;
  model.reset();
  harness.settle();
  EXPECT_TRUE(weak.expired());
  kept(checking);  // must not reach a model that is gone
}

}  // namespace
}  // namespace tovel
