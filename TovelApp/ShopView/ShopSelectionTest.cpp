/*
 * Exercises how the shop model switches shops, forgets them and opens the console, against a
 * harness that stands in for the tunnel, the secret store and the user interface. Most tests start
 * a model, call one of its methods and let the harness run the spawned tasks until they settle or
 * a condition holds. Gates suspend a tunnel call midway, so that the state between two steps can
 * be checked or a quit started in between. The shared event log shows which outside calls were
 * made and in what order.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/KeyStore/KeychainFailure.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "TovelMac/KeyStore/KeychainStatus.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::EventLog;
using testsupport::ModelHarness;
using testsupport::Outcome;
using testsupport::TestPairing;
using testsupport::TestRemoteInvitation;

bool contains(const EventLog& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// Two approved shops in a build that may not use the VPN component, so start-up
// starts nothing; the first one in name order is selected.
class ShopSelectionTest : public ::testing::Test {
 protected:
  ShopSelectionTest() {
    // This must be set before the model starts, and the start-up flag is then set by hand because
    // forgetShop otherwise returns early when no remote setup is shown. The selected shop is read
    // from the model instead of assumed, and clearing the log last leaves each test with only its
    // own events.
    harness.tunnel->signedBuild = false;
    harness.pair(first, DeviceAuthorization::approved);
    harness.pair(second, DeviceAuthorization::approved);
    model = harness.start();
    ShopAppModelTesting::setStartupReady(*model, true);
    harness.settle();
    selected = *model->selected();
    other = selected == first.shop.siteID ? second.shop.siteID : first.shop.siteID;
    harness.log->clear();
  }

  // Any identifier other than the first shop's yields the second pairing, so pass only one of
  // these two shops.
  const TestPairing& pairingOf(const Uuid& siteID) const { return siteID == first.shop.siteID ? first : second; }

  // A live, fresh connection of the selected shop.
  void connectSelected() {
    auto& sessions = ShopAppModelTesting::sessions(*model);
    // The same attempt identifier has to run through the begin call and both events, because they
    // describe one connection.
    const Uuid attempt = Uuid::random();
    (void)sessions.begin(harness.clock.unixSeconds(), attempt);
    (void)sessions.apply(ConnectionEvent::tunnelEstablished(attempt, harness.clock.unixSeconds()), selected,
                         harness.clock.unixSeconds());
    (void)sessions.apply(ConnectionEvent::serviceVerified(attempt, model->selectedSite()->configuration.httpsOrigin,
                                                          harness.clock.unixSeconds()),
                         selected, harness.clock.unixSeconds());
    ShopAppModelTesting::setObservedAt(*model, harness.clock.unixSeconds());
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(model->isObservationFresh());
  }

  bool hasDeviceKey(const Uuid& siteID) {
    // Uses the same secret store and site as the model's own deviceKeys, so it sees the keys which
    // the model deletes.
    DeviceKeyStore::Services services;
    services.secrets = harness.secrets;
    return DeviceKeyStore(services, std::nullopt, siteID).privateKey(pairingOf(siteID).deviceID).has_value();
  }
  void createDeviceKey(const Uuid& siteID) {
    // Puts a key in place beforehand, so that its absence after a forget shows a deletion.
    DeviceKeyStore::Services services;
    services.secrets = harness.secrets;
    (void)DeviceKeyStore(services, std::nullopt, siteID).identity(pairingOf(siteID).deviceID, true);
  }

  // The button is the index of the alert's answer: 0 forgets, 1 cancels. With a tunnel gate held,
  // the model can still be busy when this returns.
  void confirmForget(std::size_t button = 0) {
    harness.ui->chosenButton = button;
    model->forgetShop();
    harness.settle();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the model before the harness
  // it runs on. The pairings are likewise ready before the constructor body uses them.
  ModelHarness harness;
  TestPairing first{1};
  TestPairing second{2};
  std::shared_ptr<ShopAppModel> model;
  Uuid selected;
  Uuid other;
};

TEST_F(ShopSelectionTest, SelectingStopsTheCurrentShopFirstThenClearsTheTypedFieldsAndTexts) {
  connectSelected();
  model->setEmail("member@example.com");
  model->setPassword("secret");
  // Suspends the selection inside stopActiveSession, before it publishes the new shop or clears
  // any field.
  harness.tunnel->disconnectGate.hold();

  model->selectShop(other);
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->selected(), selected) << "the new shop shows only once the stop has finished";
  // A second selection while the first still stops is ignored.
  model->selectShop(selected);
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return !model->busy(); });

  EXPECT_EQ(model->selected(), other);
  EXPECT_EQ(model->email(), "");
  EXPECT_EQ(model->password(), "");
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->notice());
  // Two selectShop calls but one disconnect: the second returned at the guard, as the model was
  // busy and the old shop was still the selected one.
  EXPECT_EQ(std::count(harness.log->begin(), harness.log->end(), "tunnel.disconnect"), 1);
  EXPECT_FALSE(ShopAppModelTesting::sessions(*model).activeAttempt());
}

TEST_F(ShopSelectionTest, SelectingTheSelectedShopOrWhileBusyDoesNothing) {
  model->selectShop(selected);
  harness.settle();
  EXPECT_FALSE(model->busy());
  EXPECT_TRUE(harness.log->empty());

  // The other shop differs from the selected one, so here only the busy flag can turn the call
  // away.
  ShopAppModelTesting::setBusy(*model, true);
  model->selectShop(other);
  harness.settle();
  EXPECT_EQ(model->selected(), selected);
  EXPECT_TRUE(harness.log->empty());
}

TEST_F(ShopSelectionTest, AFailedStopKeepsTheOldShopAndShowsItsSentence) {
  // The stop throws, and runSelection then shows the error, ends the busy state and returns before
  // it publishes the new shop.
  harness.tunnel->disconnectFailure = std::make_exception_ptr(TovelError(TovelError::cleanupRequired));
  model->selectShop(other);
  // selectShop marks the model busy before it returns, so this wait cannot end before the task has
  // run.
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->selected(), selected);
  EXPECT_EQ(model->error(), std::string(texts::cleanupRequired));
}

TEST_F(ShopSelectionTest, AQuitDuringTheStopSupersedesTheSelection) {
  harness.tunnel->disconnectGate.hold();
  model->selectShop(other);
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  auto quit = std::make_shared<Outcome>();
  (void)co::spawn(harness.main.get(), testsupport::recordOutcome(model->prepareToTerminate(), *quit));
  // Two waiters: the selection's stop and the one begun by the quit. Each release below lets one
  // of them continue.
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 2; });

  // The selection's stop ends first; the quit's still runs and must keep the window busy.
  harness.tunnel->disconnectGate.release();
  // Lets the selection run to its end. It finds its epoch replaced and returns without publishing
  // the shop or ending the busy state, which now belongs to the quit.
  harness.settle();
  EXPECT_EQ(model->selected(), selected);
  EXPECT_TRUE(model->busy());
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return quit->finished; });
  EXPECT_EQ(model->selected(), selected);
}

TEST(ShopSelectionResume, TheNewShopsSavedRemoteSetupIsResumed) {
  ModelHarness harness;
  const TestRemoteInvitation invitation;
  harness.pair(TestPairing(7), DeviceAuthorization::approved);
  harness.store().register_(invitation.pairing.registration());
  const auto remoteSite = invitation.pairing.shop.siteID;
  const auto record = ModelHarness::remoteRecord(remoteSite);
  harness.saveRemoteRecord(record);
  // What the fake hands back when the model restores the saved setup.
  harness.remoteSetups->restored = invitation.verified();
  auto model = harness.start();
  harness.runUntil([&] { return !model->busy(); });
  // Start-up may already have selected the remote shop, and selecting it again would do nothing.
  // Moving to the approved shop first makes the later call a real change and also shows that
  // leaving drops the remote setup.
  if (model->selected() == remoteSite) {
    model->selectShop(TestPairing(7).shop.siteID);
    harness.runUntil([&] { return !model->busy(); });
    ASSERT_EQ(model->remote(), nullptr);
  }

  // Start-up may have logged a restore too; after this, the entries come from the selection.
  harness.log->clear();
  model->selectShop(remoteSite);
  harness.runUntil([&] { return model->remote() != nullptr && !model->busy(); });
  EXPECT_EQ(model->remote()->registration(), record);
  EXPECT_TRUE(contains(*harness.log, "remote.restore"));
  EXPECT_TRUE(contains(*harness.log, "remote.start"));
}

// A remote setup resumed at start-up never gets the VPN component checked: when it
// cannot finish, its shop must still go.
TEST(ShopForgetDuringRemoteSetup, AFailedOrPausedSetupsShopCanBeForgottenBeforeTheComponentCheck) {
  for (const char* phase : {"failed", "stopped"}) {
    SCOPED_TRACE(phase);
    // A fresh harness for each phase, since the forget empties the stored state.
    ModelHarness harness;
    const TestRemoteInvitation invitation;
    harness.store().register_(invitation.pairing.registration());
    const auto remoteSite = invitation.pairing.shop.siteID;
    const auto record = ModelHarness::remoteRecord(remoteSite);
    harness.saveRemoteRecord(record);
    harness.remoteSetups->restored = invitation.verified();
    // What saving the invitation put into the secret store besides the shop's own key.
    DeviceKeyStore::Services keyServices;
    keyServices.secrets = harness.secrets;
    // Kept for the checks at the end: it works on the harness's secret store, so it sees what the
    // model deletes there.
    const DeviceKeyStore keys(keyServices, std::nullopt, remoteSite);
    (void)keys.identity(record.setupIdentity.id, true);
    const RemoteCapabilityStore capabilities(harness.secrets, remoteSite);
    capabilities.save(TestRemoteInvitation::capabilitySecret().bytes(), record.invitationID);
    auto model = harness.start();
    harness.runUntil([&] { return model->remote() != nullptr && !model->busy(); });
    // Makes sure the forget is let through by the unapproved setup being shown, not by a finished
    // start-up.
    ASSERT_FALSE(model->startupReady());
    harness.remoteSetups->made.back()->phase = phase;
    // The fake's phase is a plain field, so the change has to be announced separately.
    harness.remoteSetups->made.back()->announce();
    harness.log->clear();

    harness.ui->chosenButton = 0;
    model->forgetShop();
    harness.settle();
    ASSERT_EQ(harness.ui->alerts.size(), 1u);
    harness.runUntil([&] { return !model->busy(); });
    EXPECT_EQ(harness.ui->alerts[0].message, texts::forgetShopQuestion);
    EXPECT_EQ(model->remote(), nullptr);
    EXPECT_FALSE(model->ledger().registrations.contains(remoteSite));
    // This was the only shop, so the reload finds none to select.
    EXPECT_EQ(model->selected(), std::nullopt);
    EXPECT_EQ(model->notice(), std::string(texts::shopForgotten));
    EXPECT_FALSE(model->error());
    // The same order as any forget: the setup paused, then the profiles removed.
    ASSERT_FALSE(harness.log->empty());
    EXPECT_EQ(harness.log->back(), "tunnel.removeProfiles " + remoteSite.lowerText());
    // A setup that never finished leaves nothing of itself.
    EXPECT_EQ(RemoteEnrollmentStorage(harness.root()).load(remoteSite), std::nullopt);
    // forgetRemoteSetup reads the record first, because the record names the keys and the
    // invitation to delete, and removes the record last. A missing key reads as empty, while a
    // missing capability throws.
    EXPECT_FALSE(keys.privateKey(record.setupIdentity.id));
    EXPECT_THROW((void)capabilities.load(record.invitationID), KeychainFailure);
  }
}

TEST_F(ShopSelectionTest, ForgetRemovesProfilesKeyLedgerEntriesAndDeviceIdentifierInThatOrder) {
  createDeviceKey(selected);
  createDeviceKey(other);
  // Both shops get a key and a stored identifier; the other shop's must survive and so show that
  // the removal is limited to one site.
  harness.defaults->set(UserDefaults::shopDeviceKey(selected), pairingOf(selected).deviceID.upperText());
  harness.defaults->set(UserDefaults::shopDeviceKey(other), pairingOf(other).deviceID.upperText());
  // Kept on purpose: the remote setup record of an approved shop survives the forget.
  const auto record = ModelHarness::remoteRecord(selected);
  harness.saveRemoteRecord(record);
  model->setEmail("member@example.com");

  // Stops the forget between the removal of the profiles and the deletion of the key, the only
  // moment at which their order can be seen.
  harness.tunnel->removeGate.hold();
  confirmForget();
  ASSERT_EQ(harness.ui->alerts.size(), 1u);
  EXPECT_EQ(harness.ui->alerts[0].message, texts::forgetShopQuestion);
  EXPECT_EQ(harness.ui->alerts[0].informativeText, texts::forgetShopExplanation);
  EXPECT_EQ(harness.ui->alerts[0].buttons, (std::vector<std::string>{"Forget shop", "Cancel"}));
  // Forgetting cannot be undone: never what Return answers.
  EXPECT_EQ(harness.ui->alerts[0].destructive, 0u);
  harness.runUntil([&] { return harness.tunnel->removeGate.waiting() == 1; });
  EXPECT_TRUE(model->busy());
  EXPECT_TRUE(hasDeviceKey(selected)) << "the key goes only after the profiles";
  harness.tunnel->removeGate.release();
  harness.runUntil([&] { return !model->busy(); });

  // The stop runs even though this test never connected; the profiles go only after it has
  // finished.
  EXPECT_EQ(*harness.log, (EventLog{"tunnel.disconnect", "tunnel.disconnected",
                                    "tunnel.removeProfiles " + selected.lowerText()}));
  EXPECT_FALSE(hasDeviceKey(selected));
  EXPECT_TRUE(hasDeviceKey(other));
  EXPECT_FALSE(model->ledger().sites.contains(selected));
  EXPECT_FALSE(model->ledger().registrations.contains(selected));
  EXPECT_FALSE(harness.defaults->string(UserDefaults::shopDeviceKey(selected)));
  EXPECT_TRUE(harness.defaults->string(UserDefaults::shopDeviceKey(other)));
  // The site was approved, so confirmForget passed false for unfinishedRemoteSetup and
  // forgetRemoteSetup was not called.
  EXPECT_EQ(RemoteEnrollmentStorage(harness.root()).load(selected), record);
  // runForget clears the selection before it reloads, and the reload then picks the shop that is
  // left.
  EXPECT_EQ(model->selected(), other);
  EXPECT_EQ(model->email(), "");
  EXPECT_EQ(model->notice(), std::string(texts::shopForgotten));
  EXPECT_FALSE(model->error());
}

TEST_F(ShopSelectionTest, ForgetAnsweredWithCancelChangesNothing) {
  createDeviceKey(selected);
  // Answer 1 makes confirmForget return before it sets the busy state or renews the epoch, hence
  // the empty log.
  confirmForget(1);
  EXPECT_EQ(harness.ui->alerts.size(), 1u);
  EXPECT_FALSE(model->busy());
  EXPECT_TRUE(harness.log->empty());
  EXPECT_TRUE(model->ledger().registrations.contains(selected));
  EXPECT_TRUE(hasDeviceKey(selected));
}

TEST_F(ShopSelectionTest, AFailedForgetStepKeepsWhatCameBeforeAndSkipsWhatFollows) {
  // Each case breaks one step of runForget, whose steps share one try block, so a throw skips the
  // rest. The key remains in all three cases: the first two fail before its deletion and the third
  // fails in it. A null sentence means that only the presence of an error is checked.
  const struct Case {
    const char* name;
    std::function<void(ModelHarness&)> breakStep;
    bool keyRemains;
    const char* sentence;
  } cases[] = {
      {"the stop",
       [](ModelHarness& h) { h.tunnel->disconnectFailure = std::make_exception_ptr(TovelError(TovelError::cleanupRequired)); },
       true, texts::cleanupRequired.data()},
      {"the profiles' removal",
       [](ModelHarness& h) { h.tunnel->removeFailure = std::make_exception_ptr(TovelError(TovelError::cleanupRequired)); },
       true, texts::cleanupRequired.data()},
      {"the key's deletion",
       [](ModelHarness& h) { h.secrets->failNext(MemorySecretStore::Operation::remove, keychainStatus::interactionNotAllowed); },
       true, nullptr},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each case has its own harness with a single shop, so a completed forget must leave no rows
    // and no selection.
    ModelHarness h;
    h.tunnel->signedBuild = false;
    h.pair(first, DeviceAuthorization::approved);
    auto m = h.start();
    ShopAppModelTesting::setStartupReady(*m, true);
    h.settle();
    DeviceKeyStore::Services services;
    services.secrets = h.secrets;
    const DeviceKeyStore keys(services, std::nullopt, first.shop.siteID);
    (void)keys.identity(first.deviceID, true);
    h.defaults->set(UserDefaults::shopDeviceKey(first.shop.siteID), first.deviceID.upperText());
    // Set only now, so that the fault hits the forget and not the preparation above.
    testCase.breakStep(h);

    m->forgetShop();
    // The model becomes busy only after the alert is answered, so waiting for the idle state alone
    // could end before the forget had begun.
    h.runUntil([&] { return !h.ui->alerts.empty() && !m->busy(); });

    ASSERT_TRUE(m->error());
    if (testCase.sentence != nullptr) {
      EXPECT_EQ(*m->error(), testCase.sentence);
    }
    EXPECT_EQ(keys.privateKey(first.deviceID).has_value(), testCase.keyRemains);
    // The ledger entry and the stored identifier are removed after the key, so a failure up to
    // that point leaves both.
    EXPECT_TRUE(m->ledger().registrations.contains(first.shop.siteID)) << "the shop stays, so the forget can be repeated";
    EXPECT_TRUE(h.defaults->string(UserDefaults::shopDeviceKey(first.shop.siteID)));
    EXPECT_EQ(m->selected(), first.shop.siteID);
    EXPECT_FALSE(m->notice());

    // Repeated once the fault is gone, it completes.
    h.tunnel->disconnectFailure = nullptr;
    // The secret store needs no reset, because its fault was set for one removal only.
    h.tunnel->removeFailure = nullptr;
    m->forgetShop();
    // The repeat asks again, hence a second alert.
    h.runUntil([&] { return h.ui->alerts.size() == 2 && !m->busy(); });
    EXPECT_FALSE(m->ledger().registrations.contains(first.shop.siteID));
    EXPECT_FALSE(keys.privateKey(first.deviceID).has_value());
    EXPECT_FALSE(m->selected());
    EXPECT_TRUE(m->shopRows().empty());
    EXPECT_EQ(m->notice(), std::string(texts::shopForgotten));
  }
}

TEST_F(ShopSelectionTest, AForgetEndingDuringAQuitLeavesTheWindowBusy) {
  harness.tunnel->removeGate.hold();
  confirmForget();
  harness.runUntil([&] { return harness.tunnel->removeGate.waiting() == 1; });
  // The forget has already passed its own stop, so holding this gate now catches only the quit,
  // and one waiter is expected below.
  harness.tunnel->disconnectGate.hold();
  auto quit = std::make_shared<Outcome>();
  (void)co::spawn(harness.main.get(), testsupport::recordOutcome(model->prepareToTerminate(), *quit));
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });

  // Releasing with an exception makes the removal throw inside runForget. Its endBusy call carries
  // the epoch that the quit has replaced, so the window stays busy.
  harness.tunnel->removeGate.release(std::make_exception_ptr(TovelError(TovelError::cleanupRequired)));
  harness.settle();
  EXPECT_TRUE(model->busy()) << "the quit's stop still runs";
  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return quit->finished; });
}

TEST_F(ShopSelectionTest, TheConsoleOpensOnceForAFreshConnectionAndASecondClickFocusesIt) {
  model->openShopConsole();
  EXPECT_TRUE(harness.ui->windowRequests.empty()) << "no evidence of a connection yet";

  connectSelected();
  model->openShopConsole();
  ASSERT_EQ(harness.ui->windowRequests.size(), 1u);
  ASSERT_EQ(harness.ui->consoles.size(), 1u);
  const auto& request = harness.ui->windowRequests[0];
  const auto name = model->selectedSite()->configuration.name;
  EXPECT_EQ(request.title, "Halcyra \u00b7 " + name);
  EXPECT_EQ(request.width, 1120);
  EXPECT_EQ(request.height, 800);
  EXPECT_EQ(request.content, harness.ui->consoles[0]->widget);
  // The order matters here: the window is opened and presented before the page starts to load.
  EXPECT_EQ(*harness.log, (EventLog{"browser.make " + name, "window.open", "window.present", "browser.load"}));

  model->openShopConsole();
  EXPECT_EQ(harness.ui->windowRequests.size(), 1u);
  // The second click presents the existing window; the request count above shows that no other was
  // opened.
  EXPECT_EQ(harness.log->back(), "window.present");

  // Plays the part of the console reporting a download; the model shows the text as its notice.
  harness.ui->consoles[0]->onDownloadStatus("Downloaded report.pdf.");
  EXPECT_EQ(model->notice(), std::string("Downloaded report.pdf."));
}

TEST_F(ShopSelectionTest, AConsoleThatCannotBeMadeShowsItsErrorAndOpensNoWindow) {
  // Without a fresh connection no window would open anyway, and the failure below would go
  // untested.
  connectSelected();
  harness.ui->consoleFailure = std::make_exception_ptr(TovelError(TovelError::untrustedSite));
  model->openShopConsole();
  EXPECT_TRUE(harness.ui->windowRequests.empty());
  EXPECT_EQ(model->error(), std::string(texts::untrustedSite));
  // No half-made console may stay in the model.
  EXPECT_FALSE(ShopAppModelTesting::hasBrowser(*model));
}

TEST_F(ShopSelectionTest, SystemSettingsBringsBackTheApprovalPrompt) {
  model->openSystemSettings();
  // Counts the requests that reached the user interface: one call, one opening.
  EXPECT_EQ(harness.ui->settingsOpened, 1);
}

}  // namespace
}  // namespace tovel
