/*
 * Checks what the model does on its own at start-up: nothing, resume a saved remote setup, or
 * check the VPN component. Each test first prepares the harness's storage and fakes, then calls
 * start(), because the model reads them there. The event log records the calls that reach the
 * fakes, in order, so an empty log means no outside work was begun. Some tests check right after
 * start(), before the loop runs; others let it settle or run until a condition holds. The last two
 * tests cover reload() and change announcements on a model that has already started.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ExpectedSentences.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorage.h"

namespace tovel {
namespace {

using testsupport::ModelHarness;
using testsupport::requestNotCompletedSentence;
using testsupport::TestPairing;
using testsupport::TestRemoteInvitation;

TEST(ShopAppModelStartup, FirstStartWithNoShopsStartsNothing) {
  ModelHarness harness;
  auto model = harness.start();
  // Queued work gets its turn first, so the empty log below means that nothing was started, not
  // that it had yet to run.
  harness.settle();
  EXPECT_EQ(model->ledger(), PairingLedger::empty());
  EXPECT_FALSE(model->selected());
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->preparingRuntime());
  EXPECT_FALSE(model->startupReady());
  EXPECT_FALSE(model->error());
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
  EXPECT_TRUE(model->hasStore());
  EXPECT_TRUE(model->hasRemoteStorage());
  EXPECT_TRUE(harness.log->empty());
  // The storage root and the remote setup folder exist now, private.
  EXPECT_TRUE(std::filesystem::is_directory(harness.root() / "Remote Enrollment"));
}

TEST(ShopAppModelStartup, ShopsWithNothingToResumeStartTheVpnCheck) {
  ModelHarness harness;
  // The held gate keeps the check unfinished, so the busy state cannot end before it is looked at.
  harness.tunnel->prepareGate.hold();
  // "beta" is registered first and "Alpha" second, so choosing by order of registration would
  // select the wrong shop.
  const auto beta = harness.registerShop("beta", 1);
  const auto alpha = harness.registerShop("Alpha", 2);
  auto model = harness.start();
  // At once, before the check's task has run.
  EXPECT_TRUE(model->busy());
  EXPECT_TRUE(model->preparingRuntime());
  EXPECT_EQ(model->busyMessage(), texts::checkingComponent);
  EXPECT_EQ(model->selected(), alpha) << "the first shop in name order is selected";
  // One waiter at the gate shows that the check's task has begun. The log then holds that single
  // entry, so no restore was asked for.
  harness.runUntil([&] { return harness.tunnel->prepareGate.waiting() == 1; });
  EXPECT_EQ(*harness.log, (testsupport::EventLog{"tunnel.prepare"}));
  (void)beta;
}

TEST(ShopAppModelStartup, SavedRemoteSetupOfTheSelectedShopIsResumedInsteadOfTheVpnCheck) {
  ModelHarness harness;
  const TestRemoteInvitation invitation;
  // Registered but not paired: an approved shop would not be resumed.
  harness.store().register_(invitation.pairing.registration());
  const auto record = ModelHarness::remoteRecord(invitation.pairing.shop.siteID);
  harness.saveRemoteRecord(record);
  harness.remoteSetups->restored = invitation.verified();

  auto model = harness.start();
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->busyMessage(), texts::finishingPreviousSession);
  // Both are awaited, since the checks below need the session in place and the busy state of the
  // resume over.
  harness.runUntil([&] { return model->remote() != nullptr && !model->busy(); });
  EXPECT_EQ(model->remote()->registration(), record);
  EXPECT_FALSE(model->preparingRuntime());
  EXPECT_TRUE(model->hasActiveWork());
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
  // The order matters: the invitation is restored first, then any tunnel is fully disconnected
  // before the new session is made and started. No "tunnel.prepare" appears, so the resume took
  // the check's place.
  EXPECT_EQ(*harness.log, (testsupport::EventLog{"remote.restore", "tunnel.disconnect", "tunnel.disconnected",
                                                 "remote.make", "remote.start"}));
}

TEST(ShopAppModelStartup, FailedResumeIsShownAndTheVpnCheckStartsAsIfNothingWasSaved) {
  ModelHarness harness;
  harness.tunnel->prepareGate.hold();
  const TestRemoteInvitation invitation;
  harness.store().register_(invitation.pairing.registration());
  harness.saveRemoteRecord(ModelHarness::remoteRecord(invitation.pairing.shop.siteID));
  harness.remoteSetups->restoreFailure = std::make_exception_ptr(TovelError(TovelError::wrongDevice));

  // The test runs no loop turn after this, so both the failed restore and the step on to the VPN
  // check happen within start().
  auto model = harness.start();
  // The failure was presented (its code stays for the report); the check that
  // follows starts with a clear error line, as every action does.
  EXPECT_EQ(model->lastRequestError(), ConnectionErrorCode::from(TovelError(TovelError::wrongDevice)));
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(model->preparingRuntime());
  EXPECT_FALSE(model->remote());
}

TEST(ShopAppModelStartup, ApprovedShopIsNotResumedEvenWithASavedRecord) {
  ModelHarness harness;
  harness.tunnel->prepareGate.hold();
  const TestRemoteInvitation invitation;
  harness.pair(invitation.pairing, DeviceAuthorization::approved);
  harness.saveRemoteRecord(ModelHarness::remoteRecord(invitation.pairing.shop.siteID));
  auto model = harness.start();
  EXPECT_TRUE(model->preparingRuntime());
  // The check's task has not run yet, so its own entry is missing too; a restore would already
  // have been logged during start().
  EXPECT_TRUE(harness.log->empty()) << "restore was not asked";
}

TEST(ShopAppModelStartup, BuildThatMayNotUseTheVpnComponentNeitherResumesNorChecks) {
  ModelHarness harness;
  harness.tunnel->signedBuild = false;
  const TestRemoteInvitation invitation;
  harness.store().register_(invitation.pairing.registration());
  harness.saveRemoteRecord(ModelHarness::remoteRecord(invitation.pairing.shop.siteID));
  // A valid invitation is ready to be restored, so only the build's flag can be what prevents the
  // resume.
  harness.remoteSetups->restored = invitation.verified();

  auto model = harness.start();
  harness.settle();
  EXPECT_FALSE(model->runtimeSetup().available);
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->startupReady());
  EXPECT_FALSE(model->remote());
  // Asking for the resume directly is refused as well, and the log stays empty after it.
  EXPECT_FALSE(model->resumeRemoteEnrollment());
  EXPECT_TRUE(harness.log->empty());
}

TEST(ShopAppModelStartup, UnsafeStorageShowsItsSentenceAndKeepsNoStore) {
  ModelHarness harness;
  std::filesystem::create_directories(harness.root());
  // The mode is set explicitly because the one given by create_directories depends on the umask.
  // 0755 lets group and others read the folder, which the storage refuses.
  ASSERT_EQ(::chmod(harness.root().c_str(), 0755), 0);
  auto model = harness.start();
  harness.settle();
  EXPECT_EQ(model->error(), requestNotCompletedSentence(TovelError::unsafeStorage));
  // Domain and number are spelled out, so renumbering the error would fail here even though the
  // sentence above still matched.
  EXPECT_EQ(model->lastRequestError(), (ConnectionErrorCode{"TovelCore.TovelError", 15}));
  EXPECT_FALSE(model->hasStore());
  EXPECT_FALSE(model->hasRemoteStorage());
  EXPECT_FALSE(model->busy());
  EXPECT_TRUE(harness.log->empty());
}

TEST(ShopAppModelStartup, CorruptLedgerIsShownAndNothingStarts) {
  ModelHarness harness;
  // Registering first creates the storage folder in a state the model accepts, so the damaged
  // content is the only obstacle.
  harness.registerShop("Harbour", 1);
  {
    std::FILE* file = std::fopen((harness.root() / "pairings.json").c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The object is never closed, so parsing fails before the version could matter.
    std::fputs("{\"version\": 2", file);
    std::fclose(file);
  }
  auto model = harness.start();
  harness.settle();
  ASSERT_TRUE(model->error());
  EXPECT_EQ(model->ledger(), PairingLedger::empty());
  EXPECT_FALSE(model->busy());
}

TEST(ShopAppModelStartup, ReloadKeepsTheCoordinatorOfALiveAttemptAndRebuildsOtherwise) {
  ModelHarness harness;
  // Without the VPN component start-up leaves the model idle, so the attempt begun below is the
  // only live work.
  harness.tunnel->signedBuild = false;
  const TestPairing first(1);
  harness.pair(first, DeviceAuthorization::approved);
  auto model = harness.start();
  ASSERT_EQ(model->selected(), first.shop.siteID);
  ASSERT_EQ(model->sessions()->selectedSiteID(), first.shop.siteID);

  const auto attempt = halcyra::Uuid::random();
  (void)ShopAppModelTesting::sessions(*model).begin(harness.clock.unixSeconds(), attempt);
  // This goes to the store, not the model, whose ledger learns of it at reload().
  harness.registerShop("Zebra", 2);
  model->reload();
  EXPECT_EQ(model->ledger().registrations.size(), 2u) << "the ledger follows the store";
  EXPECT_EQ(model->sessions()->activeAttempt(), attempt) << "the running connection's coordinator stays";
  // "Zebra" is only registered, so it counts among the two registrations but not among the paired
  // sites.
  EXPECT_EQ(model->sessions()->sites().size(), 1u);

  // A fresh coordinator has no live attempt, which leaves the next reload free to rebuild it.
  ShopAppModelTesting::sessions(*model) = ShopSessionCoordinator(model->ledger());
  harness.pair(TestPairing(3), DeviceAuthorization::pendingApproval);
  model->reload();
  // Pairings 1 and 3 are sites and "Zebra" is not, hence two.
  EXPECT_EQ(model->sessions()->sites().size(), 2u);
  EXPECT_EQ(model->sessions()->selectedSiteID(), first.shop.siteID) << "the selected paired shop is selected in it";
}

TEST(ShopAppModelStartup, ViewsHearOfChangesOnceALoopTurnAfterThey) {
  ModelHarness harness;
  // With the check held, its completion cannot add a change to the count.
  harness.tunnel->prepareGate.hold();
  harness.registerShop("Harbour", 1);
  auto model = harness.start();
  int changes = 0;
  auto subscription = model->onChange([&] { ++changes; });
  model->setFingerprint("ab");
  model->setEmail("ada@example.test");
  EXPECT_EQ(changes, 0) << "announced later, never inside the change";
  harness.runUntil([&] { return changes > 0; });
  EXPECT_EQ(changes, 1) << "changes of one turn are announced once";
  // Assigning an empty subscription drops the old one. The change after it is given time to be
  // announced, so an unchanged count proves the callback is gone.
  subscription = {};
  model->setFingerprint("cd");
  harness.settle();
  EXPECT_EQ(changes, 1) << "a dropped subscription hears nothing";
}

}  // namespace
}  // namespace tovel
