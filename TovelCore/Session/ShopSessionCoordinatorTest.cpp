/*
 * Drives a coordinator through selection, attempts, tunnel events and ledger changes, checking
 * both the command it returns and the state it is left in. The fixture holds three approved shops
 * and a coordinator built from them, and its helpers bring shop 1 to a begun attempt or to ready.
 * No tunnel runs here: the tests report `stopped` and the other events themselves, as a caller
 * would. An attempt needs a selection, then `begin`, and ends when `stopped` arrives after a stop
 * was handed out. Refused calls go through a macro that compares snapshots from before and after.
 */
#include "TovelCore/Session/ShopSessionCoordinator.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::numberedUuid;
using testsupport::TestPairing;
using Event = ConnectionEvent;
using Phase = ConnectionPhase;

// Marks each site's invitation as consumed, because a ledger that lists a site without its
// consumed invitation fails validation and could not build a coordinator. Sites are keyed by site
// ID and `emplace` keeps the first entry, so a repeated shop would be dropped without notice.
PairingLedger ledgerOf(std::initializer_list<PairedSite> sites) {
  PairingLedger ledger;
  for (const auto& site : sites) {
    ledger.consumedInvitations.insert(site.invitationID);
    ledger.sites.emplace(site.trust.siteID, site);
  }
  return ledger;
}

// The fields that tell two coordinators apart, for "nothing changed" checks.
struct Snapshot {
  // The sites map is left out, so a test that cares whether a refused or accepted ledger changed
  // it must compare `sites()` itself.
  std::optional<Uuid> selected, pending, active, attempt;
  ConnectionState state;
  bool stopRequested;
  explicit Snapshot(const ShopSessionCoordinator& c)
      : selected(c.selectedSiteID()), pending(c.pendingSiteID()), active(c.activeSiteID()),
        attempt(c.activeAttempt()), state(c.state()), stopRequested(c.stopRequested()) {}
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Failure messages show the connection state alone. If two snapshots differ just in a site ID, the
// attempt or the stop flag, both sides print the same text.
std::ostream& operator<<(std::ostream& out, const Snapshot& s) { return out << s.state; }

// The statement must throw the expected error and leave the snapshot as it was. Commas inside
// parentheses are fine in the statement, but commas inside bare braces would split it into extra
// macro arguments. The macro declares its own `before`, which hides a variable of that name in the
// calling test.
#define EXPECT_UNCHANGED_AFTER_ERROR(coordinator, statement, expectedCase) \
  do {                                                                   \
    const Snapshot before(coordinator);                                  \
    EXPECT_TOVEL_ERROR(statement, expectedCase);                         \
    EXPECT_EQ(Snapshot(coordinator), before);                            \
  } while (false)

// Three approved shops, all of protocol version 2 with a member.
struct ShopSessionCoordinatorTest : ::testing::Test {
  // One fixed time serves the calls and the events alike, so results do not depend on the
  // machine's clock.
  static constexpr std::int64_t now = 1'700'000'000;

  // The number picks the identity. The ledger-change test builds `TestPairing{1}` again and relies
  // on getting this same shop back.
  const TestPairing shop1{1};
  const TestPairing shop2{2};
  const TestPairing shop3{3};
  const Uuid site1 = shop1.shop.siteID;
  const Uuid site2 = shop2.shop.siteID;
  const Uuid site3 = shop3.shop.siteID;
  const std::string origin = shop1.shop.configuration().httpsOrigin;
  // Must stay below the pairings, since members are initialised in declaration order and this
  // initialiser reads all three.
  ShopSessionCoordinator coordinator{ledgerOf({shop1.approvedSite(), shop2.approvedSite(), shop3.approvedSite()})};

  // Selects shop 1 and begins an attempt; returns the attempt.
  Uuid beginShop1() {
    // `begin` acts on the selected shop, so the selection comes first. Nothing is live yet, so
    // `select` has no stop command to return and its result is dropped.
    coordinator.select(site1, now);
    const Uuid attempt = Uuid::random();
    coordinator.begin(now, attempt);
    return attempt;
  }

  // Drives shop 1's attempt to ready.
  Uuid readyShop1() {
    const Uuid attempt = beginShop1();
    // The order matters: the phase becomes `signInRequired` once the service is verified, and the
    // sign-in then moves it to ready. The member is passed just with `signedIn`, the one event
    // that uses it.
    coordinator.apply(Event::tunnelEstablished(attempt, now), site1, now);
    coordinator.apply(Event::serviceVerified(attempt, origin, now), site1, now);
    coordinator.apply(Event::signedIn(attempt, now), site1, now, shop1.memberID);
    return attempt;
  }
};

TEST_F(ShopSessionCoordinatorTest, StartsIdleAndUnpaired) {
  EXPECT_EQ(coordinator.selectedSiteID(), std::nullopt);
  EXPECT_EQ(coordinator.activeAttempt(), std::nullopt);
  EXPECT_EQ(coordinator.state(), ConnectionState::initial());
  EXPECT_EQ(coordinator.sites().size(), 3u);
  EXPECT_FALSE(coordinator.stopRequested());
  // Stopping with no live attempt is a quiet no-op, not an error.
  EXPECT_EQ(coordinator.stop(now), std::nullopt);
  // An event for a known shop is still stale when no attempt is live.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::failed(Uuid::random()), site1, now),
                               TovelError::staleObservation);
}

TEST_F(ShopSessionCoordinatorTest, ABrokenLedgerGivesNoCoordinator) {
  PairingLedger ledger = ledgerOf({shop1.approvedSite()});
  // Leaves a site whose invitation is not recorded as consumed, which validation reports as
  // corrupt storage. The constructor throws, so no coordinator comes into being.
  ledger.consumedInvitations.clear();
  EXPECT_TOVEL_ERROR(ShopSessionCoordinator{ledger}, TovelError::corruptStorage);
}

TEST_F(ShopSessionCoordinatorTest, SelectingWhileIdleSwitchesAtOnce) {
  EXPECT_EQ(coordinator.select(site1, now), std::nullopt);
  EXPECT_EQ(coordinator.selectedSiteID(), site1);
  // Kept in a named local because `initial` takes a pointer to the site.
  const PairedSite site = shop1.approvedSite();
  EXPECT_EQ(coordinator.state(), ConnectionState::initial(&site));
  EXPECT_EQ(coordinator.state().phase, Phase::disconnected);

  // This ID is not in the ledger. The refusal also leaves shop 1 selected, which the snapshot
  // comparison covers.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.select(numberedUuid(0x51, 9), now),
                               TovelError::untrustedSite);
}

TEST_F(ShopSessionCoordinatorTest, BeginHandsOutTheStartCommandWithTheShopsConfiguration) {
  coordinator.select(site2, now);
  const Uuid attempt = Uuid::random();
  // Shop 2 is used so that a coordinator which took the first shop in its map, not the selected
  // one, would fail here.
  EXPECT_EQ(coordinator.begin(now, attempt), ShopTunnelCommand::start(site2, attempt, shop2.shop.configuration()));
  EXPECT_EQ(coordinator.activeSiteID(), site2);
  EXPECT_EQ(coordinator.activeAttempt(), attempt);
  EXPECT_EQ(coordinator.state().phase, Phase::connecting);
  EXPECT_EQ(coordinator.state().attempt, attempt);
}

TEST_F(ShopSessionCoordinatorTest, BeginNeedsCleanupWhileAnAttemptOrItsStopIsOutstanding) {
  const Uuid attempt = beginShop1();
  // A second `begin` does not replace the running attempt; it has to be stopped first.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.begin(now, Uuid::random()), TovelError::cleanupRequired);

  EXPECT_EQ(coordinator.stop(now), ShopTunnelCommand::stop(site1, attempt));
  EXPECT_TRUE(coordinator.stopRequested());
  EXPECT_EQ(coordinator.stop(now), std::nullopt);  // handed out once
  // Handing out the stop does not free the slot. The tunnel may still be up until it reports
  // `stopped`, so a new attempt is refused until then.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.begin(now, Uuid::random()), TovelError::cleanupRequired);

  coordinator.apply(Event::stopped(attempt), site1, now);
  EXPECT_EQ(coordinator.state().phase, Phase::disconnected);
  // The selection outlives the attempt, so the same shop can begin again without another `select`.
  EXPECT_NO_THROW(coordinator.begin(now, Uuid::random()));
}

TEST_F(ShopSessionCoordinatorTest, BeginRefusesUnselectedVersionOneAndUnapprovedShops) {
  // With nothing selected, the error is the same one that selecting an unknown shop gives.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.begin(now, Uuid::random()), TovelError::untrustedSite);

  const TestPairing old{4};
  const TestPairing pending{5};
  const TestPairing revoked{6};
  // All three can be selected, though none can begin. The refusal comes from `begin`, with a
  // different error for each reason.
  ShopSessionCoordinator mixed{
      ledgerOf({old.approvedSiteVersion1(), pending.pendingSite(), revoked.revokedSite()})};
  mixed.select(old.shop.siteID, now);
  EXPECT_UNCHANGED_AFTER_ERROR(mixed, mixed.begin(now, Uuid::random()), TovelError::wrongMember);
  mixed.select(pending.shop.siteID, now);
  EXPECT_UNCHANGED_AFTER_ERROR(mixed, mixed.begin(now, Uuid::random()), TovelError::notApproved);
  mixed.select(revoked.shop.siteID, now);
  // The revocation already shows in the state on selection, before `begin` is tried.
  EXPECT_EQ(mixed.state().phase, Phase::revoked);
  EXPECT_UNCHANGED_AFTER_ERROR(mixed, mixed.begin(now, Uuid::random()), TovelError::revokedDevice);
}

TEST_F(ShopSessionCoordinatorTest, ChangingShopDuringAnAttemptWaitsForTheTunnelToStop) {
  const Uuid attempt = beginShop1();

  // The shop of the live attempt, with nothing pending: nothing to do.
  const Snapshot live(coordinator);
  // Reselecting the live shop must not restart or stop its tunnel.
  EXPECT_EQ(coordinator.select(site1, now), std::nullopt);
  EXPECT_EQ(Snapshot(coordinator), live);

  // The switch is split in two: the stop goes out now, while the selection stays on shop 1 until
  // that tunnel has reported `stopped`.
  EXPECT_EQ(coordinator.select(site2, now), ShopTunnelCommand::stop(site1, attempt));
  EXPECT_EQ(coordinator.state().phase, Phase::disconnecting);
  EXPECT_EQ(coordinator.pendingSiteID(), site2);
  EXPECT_EQ(coordinator.selectedSiteID(), site1);

  // A newer choice overwrites the pending one. Shop 2 is forgotten, and no second stop is returned
  // because the first is still outstanding.
  EXPECT_EQ(coordinator.select(site3, now), std::nullopt);
  EXPECT_EQ(coordinator.pendingSiteID(), site3);
  EXPECT_EQ(coordinator.state().phase, Phase::disconnecting);

  // Tunnel reports of the stopping attempt still arrive; none hands out a second stop.
  EXPECT_EQ(coordinator.apply(Event::failed(attempt), site1, now), std::nullopt);
  // A `stopped` report for some other attempt must not complete the switch, or shop 3 could begin
  // while shop 1's tunnel was still up.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::stopped(Uuid::random()), site1, now),
                               TovelError::staleObservation);

  // The matching report ends the attempt and applies the pending choice in one step. It returns no
  // start command, so the caller has to call `begin` for shop 3.
  EXPECT_EQ(coordinator.apply(Event::stopped(attempt), site1, now), std::nullopt);
  EXPECT_EQ(coordinator.selectedSiteID(), site3);
  EXPECT_EQ(coordinator.pendingSiteID(), std::nullopt);
  EXPECT_EQ(coordinator.activeSiteID(), std::nullopt);
  EXPECT_EQ(coordinator.activeAttempt(), std::nullopt);
  EXPECT_FALSE(coordinator.stopRequested());
  const PairedSite third = shop3.approvedSite();
  EXPECT_EQ(coordinator.state(), ConnectionState::initial(&third));
}

TEST_F(ShopSessionCoordinatorTest, ReselectingTheLiveShopWhileAnotherIsPendingKeepsTheLiveShop) {
  const Uuid attempt = beginShop1();
  coordinator.select(site2, now);
  // The stop already handed out cannot be taken back, so shop 1 becomes the pending shop in place
  // of shop 2. Once the tunnel stops, shop 1 is selected but disconnected, and needs a new
  // `begin`.
  EXPECT_EQ(coordinator.select(site1, now), std::nullopt);
  EXPECT_EQ(coordinator.pendingSiteID(), site1);
  coordinator.apply(Event::stopped(attempt), site1, now);
  EXPECT_EQ(coordinator.selectedSiteID(), site1);
  EXPECT_EQ(coordinator.state().phase, Phase::disconnected);
}

TEST_F(ShopSessionCoordinatorTest, AFailureHandsOutItsStopOnceAndEndsDisconnected) {
  const Uuid attempt = readyShop1();
  EXPECT_EQ(coordinator.state().phase, Phase::ready);

  // A failure does not end the attempt by itself. The caller still gets a stop to carry out, and
  // the attempt stays live until `stopped` arrives. The repeated failure and the explicit stop
  // below find that command already out and return nothing.
  EXPECT_EQ(coordinator.apply(Event::failed(attempt), site1, now), ShopTunnelCommand::stop(site1, attempt));
  EXPECT_TRUE(coordinator.state().failedWhileActive);
  EXPECT_EQ(coordinator.apply(Event::failed(attempt), site1, now), std::nullopt);
  EXPECT_EQ(coordinator.stop(now), std::nullopt);

  coordinator.apply(Event::stopped(attempt), site1, now);
  // Rebuilt from the paired site, not moved on to `failed`.
  EXPECT_EQ(coordinator.state().phase, Phase::disconnected);
  EXPECT_FALSE(coordinator.state().failedWhileActive);
}

TEST_F(ShopSessionCoordinatorTest, StoppedIsAcceptedOnlyAfterAStopWasHandedOut) {
  const Uuid attempt = beginShop1();
  // The attempt matches, yet the report is refused because no stop has been asked for. Accepting
  // it would end an attempt the coordinator still counts as running.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::stopped(attempt), site1, now),
                               TovelError::staleObservation);
  EXPECT_EQ(coordinator.stop(now), ShopTunnelCommand::stop(site1, attempt));
  EXPECT_EQ(coordinator.state().phase, Phase::disconnecting);
  EXPECT_EQ(coordinator.apply(Event::stopped(attempt), site1, now), std::nullopt);
  EXPECT_EQ(coordinator.state().phase, Phase::disconnected);
  EXPECT_EQ(coordinator.selectedSiteID(), site1);
}

TEST_F(ShopSessionCoordinatorTest, SignInMustBeTheSitesMember) {
  const Uuid attempt = beginShop1();
  coordinator.apply(Event::tunnelEstablished(attempt, now), site1, now);
  coordinator.apply(Event::serviceVerified(attempt, origin, now), site1, now);
  EXPECT_EQ(coordinator.state().phase, Phase::signInRequired);

  // Another shop's member and a missing member are refused with the same error. The phase stays
  // `signInRequired`, so the right member can still sign in on the same attempt.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::signedIn(attempt, now), site1, now, shop2.memberID),
                               TovelError::wrongMember);
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::signedIn(attempt, now), site1, now),
                               TovelError::wrongMember);
  EXPECT_EQ(coordinator.apply(Event::signedIn(attempt, now), site1, now, shop1.memberID), std::nullopt);
  EXPECT_EQ(coordinator.state().phase, Phase::ready);
}

TEST_F(ShopSessionCoordinatorTest, EventsOfAnotherShopOrAttemptAreStale) {
  const Uuid attempt = beginShop1();
  // The attempt is right and the shop wrong here; the next check has it the other way round. Both
  // must match for an event to count.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::tunnelEstablished(attempt, now), site2, now),
                               TovelError::staleObservation);
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator,
                               coordinator.apply(Event::tunnelEstablished(Uuid::random(), now), site1, now),
                               TovelError::staleObservation);
  // The state machine's own refusals pass through.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.apply(Event::begin(), site1, now),
                               TovelError::invalidTransition);
}

TEST_F(ShopSessionCoordinatorTest, ARevokeDuringAnAttemptStopsItOnceAndOutlivesIt) {
  const Uuid attempt = readyShop1();
  // The phase turns `revoked` at once, not `disconnecting`, though the tunnel has yet to be
  // stopped. The attempt stays live until its `stopped` report.
  EXPECT_EQ(coordinator.apply(Event::revoke(), site1, now), ShopTunnelCommand::stop(site1, attempt));
  EXPECT_EQ(coordinator.state().phase, Phase::revoked);
  EXPECT_TRUE(coordinator.stopRequested());
  EXPECT_EQ(coordinator.apply(Event::revoke(), site1, now), std::nullopt);
  EXPECT_EQ(coordinator.stop(now), std::nullopt);

  coordinator.apply(Event::stopped(attempt), site1, now);
  EXPECT_EQ(coordinator.activeAttempt(), std::nullopt);
  EXPECT_EQ(coordinator.state().phase, Phase::revoked);
  EXPECT_EQ(coordinator.state().authorization, DeviceAuthorization::revoked);
  // No new ledger was supplied, and the one used at the start had shop 1 approved. The revocation
  // learned from the event must therefore survive the end of the attempt to block this `begin`.
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.begin(now, Uuid::random()), TovelError::revokedDevice);
}

TEST_F(ShopSessionCoordinatorTest, ARevokedShopLeftForAPendingOneGivesThatShopItsOwnState) {
  const Uuid attempt = beginShop1();
  coordinator.select(site2, now);
  // Returns nothing, since selecting shop 2 already handed out the stop.
  coordinator.apply(Event::revoke(), site1, now);
  coordinator.apply(Event::stopped(attempt), site1, now);
  EXPECT_EQ(coordinator.selectedSiteID(), site2);
  // The revocation belongs to shop 1 and must not carry over to the shop that replaces it.
  EXPECT_EQ(coordinator.state().phase, Phase::disconnected);
}

TEST_F(ShopSessionCoordinatorTest, ALedgerThatRevokesTheActiveShopStopsItsAttempt) {
  const Uuid attempt = readyShop1();
  // Shop 1 keeps its identity and changes just its authorization. That is why this ledger is taken
  // in, while one that alters the shop's keys, configuration or member is refused.
  const auto revoking = ledgerOf({shop1.revokedSite(), shop2.approvedSite(), shop3.approvedSite()});
  EXPECT_EQ(coordinator.replaceLedger(revoking, now), ShopTunnelCommand::stop(site1, attempt));
  EXPECT_EQ(coordinator.state().phase, Phase::revoked);
  // The new sites are in place at once, without waiting for the tunnel to stop, so the state
  // rebuilt after `stopped` comes from the revoked site.
  EXPECT_EQ(coordinator.sites().at(site1).authorization, DeviceAuthorization::revoked);

  coordinator.apply(Event::stopped(attempt), site1, now);
  EXPECT_EQ(coordinator.state().phase, Phase::revoked);
}

TEST_F(ShopSessionCoordinatorTest, ALedgerWithoutTheActiveShopStopsItsAttemptAndEndsUnpaired) {
  const Uuid attempt = beginShop1();
  coordinator.stop(now);  // a stop already handed out is not handed out again
  // A shop missing from the new ledger counts as revoked while its attempt is live. With the stop
  // already out, nothing more is returned.
  EXPECT_EQ(coordinator.replaceLedger(ledgerOf({shop2.approvedSite()}), now), std::nullopt);
  EXPECT_EQ(coordinator.state().phase, Phase::revoked);
  coordinator.apply(Event::stopped(attempt), site1, now);
  // The selection stays on a shop that no longer exists in the ledger. With no paired site to
  // build from, its state is the unpaired initial one.
  EXPECT_EQ(coordinator.selectedSiteID(), site1);
  EXPECT_EQ(coordinator.state(), ConnectionState::initial());
}

TEST_F(ShopSessionCoordinatorTest, ALedgerThatChangesTheActiveShopIsRefused) {
  readyShop1();
  // Needed because the snapshot does not cover the map; a refused ledger must leave that alone
  // too.
  const auto sitesBefore = coordinator.sites();

  struct Change {
    const char* name;
    std::function<void(TestPairing&)> apply;
  };
  // Each entry alters one part of the pairing and leaves the site ID alone, so the coordinator
  // sees the active shop under its known ID with different contents.
  const std::vector<Change> changes = {
      {"signing key", [](TestPairing& p) { p.shop.signer = testsupport::TestSigner{2}; }},
      {"configuration", [](TestPairing& p) { p.shop.hostPublicKey = testsupport::keyFilledWith(0x62); }},
      {"device key", [](TestPairing& p) { p.devicePublicKey = testsupport::numberedKey(0xd2, 1); }},
      {"member", [](TestPairing& p) { p.memberID = numberedUuid(0xa2, 1); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Built afresh on every pass, so that one change does not carry into the next.
    TestPairing changed{1};
    change.apply(changed);
    const auto ledger = ledgerOf({changed.approvedSite(), shop2.approvedSite()});
    // Shows that the changed ledger is valid in itself, so the `wrongShop` below comes from the
    // comparison with the active shop.
    ASSERT_NO_THROW(ledger.validate());
    EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.replaceLedger(ledger, now), TovelError::wrongShop);
    EXPECT_EQ(coordinator.sites(), sitesBefore);
  }

  // A ledger that fails its own validation is refused before anything else.
  PairingLedger broken = ledgerOf({shop1.approvedSite()});
  broken.version = 3;
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.replaceLedger(broken, now), TovelError::unsupportedVersion);
  EXPECT_EQ(coordinator.sites(), sitesBefore);
}

TEST_F(ShopSessionCoordinatorTest, ALedgerThatKeepsTheActiveShopApprovedChangesNothingElse) {
  readyShop1();
  const Snapshot before(coordinator);
  // Shops 2 and 3 are dropped without effect on the live attempt, as neither is active. The size
  // check below confirms that the new ledger was really taken in.
  EXPECT_EQ(coordinator.replaceLedger(ledgerOf({shop1.approvedSite()}), now), std::nullopt);
  EXPECT_EQ(Snapshot(coordinator), before);
  EXPECT_EQ(coordinator.sites().size(), 1u);
}

TEST_F(ShopSessionCoordinatorTest, WhileIdleANewLedgerRebuildsTheSelectedShopsState) {
  coordinator.select(site1, now);
  // With no attempt to stop, the state is rebuilt straight away and the call has no command to
  // return.
  coordinator.replaceLedger(ledgerOf({shop1.revokedSite(), shop2.approvedSite()}), now);
  EXPECT_EQ(coordinator.state().phase, Phase::revoked);

  coordinator.select(site2, now);
  // This ledger drops the selected shop 2. The selection is kept with an unpaired state, but
  // choosing shop 2 again is refused.
  coordinator.replaceLedger(ledgerOf({shop1.pendingSite()}), now);
  EXPECT_EQ(coordinator.selectedSiteID(), site2);
  EXPECT_EQ(coordinator.state(), ConnectionState::initial());
  EXPECT_UNCHANGED_AFTER_ERROR(coordinator, coordinator.select(site2, now), TovelError::untrustedSite);
}

}  // namespace
}  // namespace tovel
