/*
 * Checks the shop list, its status texts and the lookups of the selected shop. Each test fills the
 * store first and then starts the model, which reads the ledger from it. Later states are not
 * reached through real actions: events are applied to the session coordinator directly, and
 * ShopAppModelTesting sets the model's private fields. What is tested is therefore how the model
 * reads its state, not how it gets there.
 */
#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelCore/testing/TestRemoteInvitation.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::FakeRemoteSetup;
using testsupport::ModelHarness;
using testsupport::TestPairing;

class ShopListTest : public ::testing::Test {
 protected:
  // Without the VPN component start-up neither resumes nor checks anything, so the model is idle
  // and each test decides what counts as active work.
  ShopListTest() { harness.tunnel->signedBuild = false; }

  // The pairing's shop paired without registering it first.
  void pairWithoutRegistration(const TestPairing& pairing) {
    // The invitation goes straight to the store, so the ledger gets a site but no registration.
    // The name and the device key must then come from the site.
    harness.store().acceptInvitation(pairing.sign(pairing.invitation()), pairing.trust(), pairing.deviceID,
                                     pairing.devicePublicKey, TestPairing::now, pairing.memberID);
  }

  std::shared_ptr<FakeRemoteSetup> remoteFor(const TestPairing& pairing, const std::string& phase) {
    return harness.remoteSession(pairing.shop.siteID, phase);
  }

  std::vector<std::string> names(const std::vector<ShopRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.name);
    return out;
  }

  ModelHarness harness;
};

TEST_F(ShopListTest, RowsAreTheUnionOfRegistrationsAndSitesInNameOrder) {
  const auto zebra = harness.registerShop("Zebra", 1);
  harness.registerShop("beta", 2);
  // The UTF-8 bytes of "Äpfel". The second escape ends at the "p" because that is not a
  // hexadecimal digit.
  harness.registerShop("\xc3\x84pfel", 3);
  harness.registerShop("apfel", 4);
  harness.registerShop("Alpha", 5);
  const TestPairing siteOnly(6);
  pairWithoutRegistration(siteOnly);
  // A paired shop that is also registered is one row, named by its registration.
  const TestPairing both(7);
  harness.pair(both, DeviceAuthorization::approved);
  auto model = harness.start();

  const auto rows = model->shopRows();
  // Five registered shops, one that is only a site, and one that is both and counts once: 5 + 1 +
  // 1 = 7.
  ASSERT_EQ(rows.size(), 7u);
  // Comparing bytes would put "Zebra" before "apfel" and the umlaut last. The collation places
  // letters alike first, whatever their case or accent.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"Alpha", "apfel", "\xc3\x84pfel", "beta", "Corner Shop",
                                                    "Corner Shop", "Zebra"}));
  EXPECT_EQ(model->rowStatus(siteOnly.shop.siteID).name, "Corner Shop") << "named by its configuration";
  EXPECT_EQ(model->rowStatus(zebra).status, texts::readyToRequestAccess);
  EXPECT_EQ(model->rowStatus(halcyra::Uuid::random()).name, texts::savedShop);
  // Start-up selects by the same order as the list shows.
  EXPECT_EQ(model->selected(), rows.front().id);
  EXPECT_EQ(model->selectedRow(), rows.front());
}

TEST_F(ShopListTest, RowStatusFollowsItsPrecedence) {
  // One shop for each stored state, all in the same ledger, so that a status leaking from one row
  // to another would be noticed.
  const TestPairing registered(1), pending(2), approved(3), revoked(4);
  harness.store().register_(registered.registration());
  harness.pair(pending, DeviceAuthorization::pendingApproval);
  harness.pair(approved, DeviceAuthorization::approved);
  harness.pair(revoked, DeviceAuthorization::revoked);
  auto model = harness.start();

  const std::vector<std::pair<Uuid, std::string_view>> plain = {
      {registered.shop.siteID, texts::readyToRequestAccess},
      {pending.shop.siteID, texts::awaitingApproval},
      {approved.shop.siteID, texts::approvedNotConnected},
      {revoked.shop.siteID, texts::accessRevoked},
  };
  for (const auto& [id, status] : plain) EXPECT_EQ(model->rowStatus(id).status, status) << status;

  // An unfinished remote setup of the shop comes first, failed or stopped ones too;
  // an approved one gives way to the shop's own status.
  for (const std::string phase : {"contacting", "waitingApproval", "stopped", "failed"}) {
    ShopAppModelTesting::setRemote(*model, remoteFor(pending, phase));
    EXPECT_EQ(model->rowStatus(pending.shop.siteID).status, texts::remoteAccountSetup) << phase;
    // The remote setup belongs to the pending shop, so the approved one must keep its own status
    // throughout.
    EXPECT_EQ(model->rowStatus(approved.shop.siteID).status, texts::approvedNotConnected) << "another shop";
  }
  ShopAppModelTesting::setRemote(*model, remoteFor(pending, "approved"));
  EXPECT_EQ(model->rowStatus(pending.shop.siteID).status, texts::awaitingApproval);
  ShopAppModelTesting::setRemote(*model, nullptr);

  // The shop with the live attempt shows the connection's status.
  model->reload();
  // Taken after the reload, which may rebuild the coordinator.
  auto& sessions = ShopAppModelTesting::sessions(*model);
  // An attempt is begun without naming a shop, so the coordinator's selection must be the approved
  // one beforehand.
  ASSERT_NO_THROW((void)sessions.select(approved.shop.siteID, harness.clock.unixSeconds()));
  (void)sessions.begin(harness.clock.unixSeconds(), Uuid::random());
  EXPECT_EQ(model->rowStatus(approved.shop.siteID).status, texts::connecting);
  // A live attempt changes only its own shop's row.
  EXPECT_EQ(model->rowStatus(pending.shop.siteID).status, texts::awaitingApproval);
}

// Walks one attempt through its phases. The events carry the same attempt identifier and shop, and
// the text is read after each step.
TEST_F(ShopListTest, ConnectionStatusByPhaseAndFreshness) {
  const TestPairing pairing(1);
  harness.pair(pairing, DeviceAuthorization::approved);
  auto model = harness.start();
  EXPECT_EQ(model->connectionStatus(), texts::notConnected);

  auto& sessions = ShopAppModelTesting::sessions(*model);
  const auto attempt = Uuid::random();
  const auto origin = pairing.shop.configuration().httpsOrigin;
  // Read at each use, so that events applied after the clock is advanced carry the later time.
  auto now = [&] { return harness.clock.unixSeconds(); };
  (void)sessions.begin(now(), attempt);
  EXPECT_EQ(model->connectionStatus(), texts::connecting);
  EXPECT_TRUE(model->hasActiveWork());
  (void)sessions.apply(ConnectionEvent::tunnelEstablished(attempt, now()), pairing.shop.siteID, now());
  EXPECT_EQ(model->connectionStatus(), texts::checkingShopService);
  (void)sessions.apply(ConnectionEvent::serviceVerified(attempt, origin, now()), pairing.shop.siteID, now());
  EXPECT_EQ(model->connectionStatus(), texts::checkingConnection) << "fresh evidence, but no observation yet";
  EXPECT_FALSE(model->isObservationFresh());
  // No monitor runs here, so the observation is recorded by hand; it is the last of the conditions
  // for freshness.
  ShopAppModelTesting::setObservedAt(*model, now());
  EXPECT_TRUE(model->isObservationFresh());
  EXPECT_EQ(model->connectionStatus(), texts::connectedSignInRequired);
  (void)sessions.apply(ConnectionEvent::signedIn(attempt, now()), pairing.shop.siteID, now(), pairing.memberID);
  EXPECT_EQ(model->connectionStatus(), texts::connectedSignedIn);
  EXPECT_EQ(model->rowStatus(pairing.shop.siteID).status, texts::connectedSignedIn);

  // One second past the limit of 30. The phase is still the signed-in one, so only the age of the
  // evidence changes the text.
  harness.clock.advance(std::chrono::seconds(31));
  EXPECT_FALSE(model->isObservationFresh()) << "the service check is older than 30 s";
  EXPECT_EQ(model->connectionStatus(), texts::checkingConnection);

  (void)sessions.stop(now());
  EXPECT_EQ(model->connectionStatus(), texts::disconnecting);
  (void)sessions.apply(ConnectionEvent::stopped(attempt), pairing.shop.siteID, now());
  // The stopped event ends the attempt, and with it the active work.
  EXPECT_EQ(model->connectionStatus(), texts::notConnected) << "no active work, whatever the phase";
}

// Two separate cases: a revocation that arrives during a live attempt, and active work in a model
// that has no coordinator.
TEST_F(ShopListTest, RevokedLiveAttemptAndUnfinishedRemoteSetupWithoutCoordinator) {
  const TestPairing pairing(1);
  harness.pair(pairing, DeviceAuthorization::approved);
  auto model = harness.start();
  auto& sessions = ShopAppModelTesting::sessions(*model);
  const auto attempt = Uuid::random();
  (void)sessions.begin(harness.clock.unixSeconds(), attempt);
  (void)sessions.apply(ConnectionEvent::revoke(), pairing.shop.siteID, harness.clock.unixSeconds());
  EXPECT_EQ(model->connectionStatus(), texts::revokedDisconnecting);

  ModelHarness empty;
  empty.tunnel->signedBuild = false;
  std::filesystem::create_directories(empty.root());
  // Others may read this folder, so the storage is refused and the model starts without a store or
  // a coordinator.
  ASSERT_EQ(::chmod(empty.root().c_str(), 0755), 0);
  auto withoutStore = empty.start();
  ASSERT_FALSE(withoutStore->sessions());
  // The waiting setup counts as active work, so the status gets past "not connected" and meets the
  // missing coordinator.
  ShopAppModelTesting::setRemote(*withoutStore, empty.remoteSession(pairing.shop.siteID, "waitingApproval"));
  EXPECT_EQ(withoutStore->connectionStatus(), texts::needsAttention);
}

TEST_F(ShopListTest, LookupsOfTheSelectedShop) {
  const TestPairing registered(1), siteOnly(2);
  harness.store().register_(registered.registration());
  pairWithoutRegistration(siteOnly);
  auto model = harness.start();
  EXPECT_EQ(model->devicePublicKey(registered.shop.siteID), registered.devicePublicKey);
  EXPECT_EQ(model->devicePublicKey(siteOnly.shop.siteID), siteOnly.devicePublicKey);
  EXPECT_FALSE(model->devicePublicKey(Uuid::random()));

  // Which of the two shops is selected is left open, so the expected values are worked out from
  // the selection.
  const auto selected = *model->selected();
  EXPECT_EQ(model->selectedDevicePublicKey(), model->devicePublicKey(selected));
  // Only the shop paired without registration has a site; with the registered one selected there
  // is none to return.
  EXPECT_EQ(model->selectedSite().has_value(), selected == siteOnly.shop.siteID);
}

TEST_F(ShopListTest, AccessMayBeRequestedOnlyWhenReadyForARegisteredShopThatIsNotRevoked) {
  const TestPairing registered(1), approved(2), revoked(3);
  harness.store().register_(registered.registration());
  harness.pair(approved, DeviceAuthorization::approved);
  harness.pair(revoked, DeviceAuthorization::revoked);
  auto model = harness.start();
  auto select = [&](const TestPairing& pairing) {
    // A fresh coordinator has no live attempt, so active work cannot be the reason for a refusal.
    ShopAppModelTesting::sessions(*model) = ShopSessionCoordinator(model->ledger());
    // Selection changes are another action's; here the field is set for the lookup.
    ShopAppModelTesting::setSelected(*model, pairing.shop.siteID);
  };
  select(registered);
  // The shop itself qualifies here; only the readiness flag, still false after this start, holds
  // the request back.
  EXPECT_FALSE(model->canRequestAccess()) << "not before the VPN component is ready";
  ShopAppModelTesting::setStartupReady(*model, true);
  EXPECT_TRUE(model->canRequestAccess());
  select(approved);
  EXPECT_TRUE(model->canRequestAccess()) << "a paired shop may refresh its access";
  select(revoked);
  EXPECT_FALSE(model->canRequestAccess());

  // This shop was allowed above, so the refusal below can only come from the remote setup.
  select(registered);
  ShopAppModelTesting::setRemote(*model, harness.remoteSession(registered.shop.siteID, "accountSetup"));
  EXPECT_FALSE(model->canRequestAccess()) << "not during active work";

  auto preview = harness.startPreview();
  // Readiness is forced here too, so a preview is not refused merely for lacking it.
  ShopAppModelTesting::setStartupReady(*preview, true);
  EXPECT_FALSE(preview->canRequestAccess());
}

}  // namespace
}  // namespace tovel
