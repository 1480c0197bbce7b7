/*
 * Drives the start of a remote enrollment against a fake tunnel whose gates hold its prepare and
 * disconnect steps, so each test can stop the model halfway and look at it. The fixture leaves a
 * VPN setup waiting in prepare; startRemoteEnrollment then has to cancel it, disconnect the tunnel
 * and only afterwards make and start a session. The tests cover that order, a disconnect that
 * fails, a selection that changes during the wait, and a second start that overtakes the first.
 * The main context must be run between steps, through runUntil or settle, for the model to move
 * on.
 */
#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/testing/TestRemoteInvitation.h"

namespace tovel {
namespace {

using testsupport::EventLog;
using testsupport::ModelHarness;
using testsupport::TestRemoteInvitation;

// The registered shop of the remote test invitation, with a VPN setup running.
class RemoteEnrollmentLaunchTest : public ::testing::Test {
 protected:
  RemoteEnrollmentLaunchTest() {
    harness.store().register_(invitation.pairing.registration());
    // Held before the model starts, so that the setup of start-up cannot get past prepare; one
    // waiter at the gate shows that it is really running.
    harness.tunnel->prepareGate.hold();
    model = harness.start();
    harness.runUntil([&] { return harness.tunnel->prepareGate.waiting() == 1; });
    record = ModelHarness::remoteRecord(invitation.pairing.shop.siteID);
  }

  ModelHarness harness;
  TestRemoteInvitation invitation;
  std::shared_ptr<ShopAppModel> model;
  std::optional<RemoteEnrollmentRegistration> record;
};

TEST_F(RemoteEnrollmentLaunchTest, EndsTheRunningWorkThenStartsTheSession) {
  // Taken before the start, so that the cancellation is checked on the setup's own task.
  const auto setup = model->task();
  harness.tunnel->disconnectGate.hold();
  model->startRemoteEnrollment(*record, invitation.verified());
  EXPECT_TRUE(setup.isCancelled());
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->busyMessage(), texts::finishingPreviousSession);
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  EXPECT_FALSE(model->remote()) << "no session before the previous one has ended";
  EXPECT_EQ(model->busyMessage(), texts::finishingPreviousSession) << "the cancelled setup left the texts alone";
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return !model->busy(); });
  ASSERT_TRUE(model->remote());
  EXPECT_EQ(model->remote()->registration(), *record);
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
  // The disconnect has to be complete, not just begun, before the session is made:
  // "tunnel.disconnected" comes ahead of "remote.make".
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.prepare", "tunnel.disconnect", "tunnel.disconnected", "remote.make",
                                    "remote.start"}));

  // The session's changes reach the views as the model's own.
  int changes = 0;
  auto subscription = model->onChange([&] { ++changes; });
  // Subscribed only now, so the one change counted comes from the session's announcement and not
  // from the launch.
  harness.remoteSetups->made.back()->announce();
  harness.runUntil([&] { return changes == 1; });
}

TEST_F(RemoteEnrollmentLaunchTest, AFailedStopIsShownAndNoSessionIsMade) {
  // The disconnect itself fails here, so the launch ends before the factory is asked for a
  // session.
  harness.tunnel->disconnectFailure = std::make_exception_ptr(TovelError(TovelError::cleanupRequired));
  model->startRemoteEnrollment(*record, invitation.verified());
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->error(), texts::cleanupRequired);
  EXPECT_FALSE(model->remote());
  EXPECT_TRUE(harness.remoteSetups->made.empty());
}

TEST_F(RemoteEnrollmentLaunchTest, AnotherSelectionWhileStoppingEndsWithoutSessionOrError) {
  harness.tunnel->disconnectGate.hold();
  model->startRemoteEnrollment(*record, invitation.verified());
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  // The selection moves while the first start is suspended in disconnect, so the start finds it
  // changed when it resumes.
  ShopAppModelTesting::setSelected(*model, halcyra::Uuid::random());
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_FALSE(model->remote());
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(harness.remoteSetups->made.empty());
}

TEST_F(RemoteEnrollmentLaunchTest, ANewerStartMakesTheOlderOneInert) {
  harness.tunnel->disconnectGate.hold();
  model->startRemoteEnrollment(*record, invitation.verified());
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  model->startRemoteEnrollment(*record, invitation.verified());
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 2; });
  // One release is not enough for both starts: the model stays busy and nothing has been made
  // until the second release below.
  harness.tunnel->disconnectGate.release();
  harness.settle();
  EXPECT_TRUE(model->busy()) << "the newer start owns busy";
  EXPECT_TRUE(harness.remoteSetups->made.empty());
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(harness.remoteSetups->made.size(), 1u) << "one session, the newer start's";
}

}  // namespace
}  // namespace tovel
