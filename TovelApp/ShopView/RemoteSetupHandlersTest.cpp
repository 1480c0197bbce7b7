/*
 * Calls the handlers that the model sets on a remote session and checks what they leave in the
 * ledger, the notice and the tunnel's log. RemoteSetupStart brings a model up to a started
 * session; the tests then report the device as pending, run the approval, or let the session
 * announce a phase. The approval handler records the documents, while the later announcement makes
 * the model let go of the session, so the two are driven separately. The table tests build a new
 * RemoteSetupStart for each case, since a case changes the store, the epoch or the model's flags
 * for good.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/testing/TestRemoteInvitation.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::FakeRemoteSetup;
using testsupport::ModelHarness;
using testsupport::Outcome;
using testsupport::TestPairing;
using testsupport::TestRemoteInvitation;

std::size_t count(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

// Empty when the call returns normally; an exception of another type passes through and fails the
// test.
std::optional<TovelErrorCode> thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const TovelError& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

// The remote test invitation's shop, registered, with its remote setup started (which
// cancelled the VPN setup of start-up, so the component is not ready) on a wall clock
// inside the invitation's ten minutes. A second shop is registered beside it.
class RemoteSetupStart {
 public:
  // The order matters: clock and registrations are set before the model starts, and the shop is
  // selected before its enrollment, because the handlers refuse answers for a shop that is not
  // selected.
  RemoteSetupStart() {
    harness.clock.setWall(std::chrono::seconds(TestRemoteInvitation::now + 5));
    harness.store().register_(pairing().registration());
    harness.store().register_(other.registration());
    // Never released in this file, so a VPN setup that starts later stays in prepare and keeps the
    // model busy.
    harness.tunnel->prepareGate.hold();
    model = harness.start();
    harness.runUntil([&] { return harness.tunnel->prepareGate.waiting() == 1; });
    ShopAppModelTesting::setSelected(*model, siteID());
    model->startRemoteEnrollment(record, invitation.verified());
    harness.runUntil([&] { return model->remote() && !model->busy(); });
    session = harness.remoteSetups->made.back();
    EXPECT_TRUE(session->onPending && session->onApproved);
    EXPECT_FALSE(model->startupReady());
    // Drops the prepare of start-up, so that a "tunnel.prepare" counted later belongs to a setup
    // started after the approval.
    harness.log->clear();
  }

  const TestPairing& pairing() const { return invitation.pairing; }
  Uuid siteID() const { return pairing().shop.siteID; }
  // Read from the model's ledger and not from the store, so it also shows whether the handler
  // reloaded.
  std::optional<PairedSite> site() const {
    const auto found = model->ledger().sites.find(siteID());
    if (found == model->ledger().sites.end()) return std::nullopt;
    return found->second;
  }

  void reportPending(const Uuid& memberID) { session->onPending(pairing().sign(pairing().invitation()), memberID); }
  // The approval handler run to its end as the session awaits it.
  std::exception_ptr approve(const RemoteEmployeeReceipt& receipt, const Uuid& memberID) {
    // The task writes into this local, so the function must not return before the outcome is
    // finished. A null result means that the handler succeeded.
    Outcome outcome;
    (void)co::spawn(harness.main.get(), testsupport::recordOutcome(session->onApproved(receipt, memberID), outcome));
    harness.runUntil([&] { return outcome.finished; });
    return outcome.failure;
  }
  // The session reaches approved and says so.
  void sessionApproved() {
    // The phase is set before the announcement, because the follower reads it when its posted call
    // runs. Waiting for remote() to become null shows that this call got through the approval
    // branch.
    session->phase = "approved";
    session->announce();
    harness.runUntil([&] { return model->remote() == nullptr; });
  }

  ModelHarness harness;
  const TestRemoteInvitation invitation;
  const TestPairing other{5};
  // Declared after invitation, whose site ID its initializer reads.
  const RemoteEnrollmentRegistration record = ModelHarness::remoteRecord(invitation.pairing.shop.siteID);
  std::shared_ptr<ShopAppModel> model;
  std::shared_ptr<FakeRemoteSetup> session;
};

// The same start serves as fixture here and as a plain object in the table tests, which need
// several of them in one test.
class RemoteSetupHandlersTest : public ::testing::Test, protected RemoteSetupStart {};

TEST_F(RemoteSetupHandlersTest, APendingReportThenTheApprovalPairTheShopAndTheApprovalStartsTheVPNSetup) {
  reportPending(pairing().memberID);
  ASSERT_TRUE(site());
  EXPECT_EQ(site()->authorization, DeviceAuthorization::pendingApproval);
  EXPECT_EQ(site()->memberID, pairing().memberID);
  EXPECT_FALSE(model->notice()) << "the pending handler shows nothing";

  // The same report again offers nothing to the ledger, which would refuse a replay.
  EXPECT_EQ(thrownBy([&] { reportPending(pairing().memberID); }), std::nullopt);

  // The site exists already, so this applies the decision alone; the model shows the notice at
  // once but keeps the session.
  EXPECT_EQ(approve(invitation.receipt(), pairing().memberID), nullptr);
  ASSERT_TRUE(site());
  EXPECT_EQ(site()->authorization, DeviceAuthorization::approved);
  EXPECT_EQ(model->notice(), std::string(texts::remoteApproved));
  EXPECT_EQ(model->remote(), session) << "the session is let go only once it says it is approved";

  sessionApproved();
  harness.settle();
  // The new setup is held at the prepare gate, which is why the model is still busy once
  // everything else has settled.
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->busyMessage(), texts::checkingComponent);
  EXPECT_EQ(count(*harness.log, "tunnel.prepare"), 1u);
}

// No pending report comes first, so the handler has to take the invitation out of the receipt
// before it can apply the decision.
TEST_F(RemoteSetupHandlersTest, AnApprovalAloneRecordsBothDocuments) {
  EXPECT_EQ(approve(invitation.receipt(), pairing().memberID), nullptr);
  ASSERT_TRUE(site());
  EXPECT_EQ(site()->authorization, DeviceAuthorization::approved);
  EXPECT_EQ(site()->memberID, pairing().memberID);
}

TEST_F(RemoteSetupHandlersTest, AnExpiredInvitationIsToleratedWhilePendingButNotOnApproval) {
  // The invitation lasts ten minutes, or 600 seconds, so 601 seconds after its start it has just
  // run out.
  harness.clock.setWall(std::chrono::seconds(TestRemoteInvitation::now + 601));
  // Written beside the model: only a reload shows it.
  const TestPairing added(9);
  harness.store().register_(added.registration());
  EXPECT_EQ(thrownBy([&] { reportPending(pairing().memberID); }), std::nullopt);
  EXPECT_FALSE(site());
  EXPECT_TRUE(model->ledger().registrations.contains(added.shop.siteID)) << "the model reloaded all the same";

  // The failed pending report left no site, so the approval must accept the invitation itself, and
  // there the expiry counts. The error leaves before the notice is published.
  const auto failure = approve(invitation.receipt(), pairing().memberID);
  EXPECT_EQ(thrownBy([&] { std::rethrow_exception(failure); }), TovelError::expiredInvitation);
  EXPECT_FALSE(site());
  EXPECT_FALSE(model->notice());
}

TEST_F(RemoteSetupHandlersTest, APendingReportForAnotherMemberOfAPairedShopIsRefused) {
  reportPending(pairing().memberID);
  // Taken after the first report, so the comparison shows that the refused one changed nothing in
  // the store.
  const auto before = harness.store().load();
  EXPECT_EQ(thrownBy([&] { reportPending(other.memberID); }), TovelError::wrongMember);
  EXPECT_EQ(harness.store().load(), before);
}

TEST_F(RemoteSetupHandlersTest, AnApprovalOfAPairedShopAppliesOnlyTheDecision) {
  reportPending(pairing().memberID);
  // Another member is not checked here: the decision is what the shop signed.
  EXPECT_EQ(approve(invitation.receipt(), other.memberID), nullptr);
  EXPECT_EQ(site()->authorization, DeviceAuthorization::approved);
  EXPECT_EQ(site()->memberID, pairing().memberID);
}

// Each case fails a different check of remoteShopRegistration: the selection, the epoch, or the
// registered device. Both handlers must throw the same error and leave the store and the notice as
// they were.
TEST(RemoteSetupHandlers, CallbacksOfASupersededStartOrAnotherDeviceAreStaleAndRecordNothing) {
  struct Case {
    std::string what;
    std::function<void(RemoteSetupStart&)> arrange;
  };
  const std::vector<Case> cases = {
      {"another shop is selected",
       [](RemoteSetupStart& s) { ShopAppModelTesting::setSelected(*s.model, s.other.shop.siteID); }},
      {"a newer action renewed the epoch",
       [](RemoteSetupStart& s) {
         // Waits for the disconnect to end, so that the store and notice compared below are not
         // still changing. The start's own pointer keeps the session callable whatever the model
         // does with it.
         s.model->disconnect();
         s.harness.runUntil([&] { return !s.model->busy(); });
       }},
      {"the shop is registered with another device",
       [](RemoteSetupStart& s) {
         s.harness.store().forget(s.siteID());
         s.harness.store().register_(ShopRegistration::make(s.pairing().shop.envelope(),
                                                            s.pairing().shop.signer.fingerprint(), testsupport::numberedUuid(0x77, 1),
                                                            testsupport::numberedKey(0x77, 1), TestPairing::now));
         // The store was changed beside the model, whose ledger would otherwise still hold the old
         // device and let the answers pass.
         s.model->reload();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteSetupStart s;
    c.arrange(s);
    // Read after the arrangement, whose own changes must not count as the handlers'.
    const auto before = s.harness.store().load();
    const auto notice = s.model->notice();
    EXPECT_EQ(thrownBy([&] { s.reportPending(s.pairing().memberID); }), TovelError::staleObservation);
    const auto failure = s.approve(s.invitation.receipt(), s.pairing().memberID);
    EXPECT_EQ(thrownBy([&] { std::rethrow_exception(failure); }), TovelError::staleObservation);
    EXPECT_EQ(s.harness.store().load(), before);
    EXPECT_EQ(s.model->notice(), notice);
  }
}

TEST(RemoteSetupHandlers, AfterTheApprovalTheVPNSetupStartsOnlyWhenNotReadyAndNothingIsBusy) {
  struct Case {
    std::string what;
    std::function<void(RemoteSetupStart&)> arrange;
    bool setsUp;
  };
  // Only the first case meets both conditions. In the other two the session is still let go, which
  // sessionApproved waits for, but no setup follows.
  const std::vector<Case> cases = {
      {"not ready, nothing busy", [](RemoteSetupStart&) {}, true},
      {"ready", [](RemoteSetupStart& s) { ShopAppModelTesting::setStartupReady(*s.model, true); }, false},
      {"busy", [](RemoteSetupStart& s) { ShopAppModelTesting::setBusy(*s.model, true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteSetupStart s;
    c.arrange(s);
    s.sessionApproved();
    // The session is already gone at this point; settling gives an unwanted setup time to reach
    // the log before it is counted.
    s.harness.settle();
    EXPECT_EQ(count(*s.harness.log, "tunnel.prepare"), c.setsUp ? 1u : 0u);
  }
}

TEST_F(RemoteSetupHandlersTest, TheFollowerIgnoresASessionThatIsNoLongerTheModels) {
  auto newer = harness.remoteSession(siteID(), "contacting");
  // Replaces the model's session while the old one's subscription may still deliver, so that the
  // follower's comparison with remote_ is what turns the approval away.
  ShopAppModelTesting::setRemote(*model, newer);
  session->phase = "approved";
  session->announce();
  harness.settle();
  EXPECT_EQ(model->remote(), newer);
  EXPECT_EQ(count(*harness.log, "tunnel.prepare"), 0u);

  // Nor does the older session's approval reach the newer one's follower.
  newer->phase = "waitingApproval";
  // The older session still reads approved here, while the newer one announces a phase that is
  // not, so the model must keep it.
  newer->announce();
  harness.settle();
  EXPECT_EQ(model->remote(), newer);
}

}  // namespace
}  // namespace tovel
