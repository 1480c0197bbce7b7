/*
 * Runs the state-changing operations of PairingLedger one after another: registering a shop,
 * replacing its setup, forgetting it, accepting an invitation and applying a decision. Each
 * fixture builds a ledger in the state its operation needs, and the tests feed it documents signed
 * by numbered test shops. A refused call must give one exact error and leave the ledger equal to a
 * copy taken before it, so cases can follow each other on the same ledger. Many cases break two
 * rules at once or repeat a call in a later state, which pins the order of the checks as well as
 * the checks themselves.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Pairing/PairingLedger.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using halcyra::Uuid;
using testsupport::numberedKey;
using testsupport::numberedUuid;
using testsupport::TestPairing;
using testsupport::TestShop;
using testsupport::TestSigner;

// Shared clock for calls whose result does not hang on a special time. The default invitation is
// valid at this moment and expired at now + 600.
constexpr std::int64_t now = TestPairing::now;

// The operation must throw the case and leave the ledger exactly as it was.
#define EXPECT_REFUSED(ledger, operation, expectedCase) \
  do {                                                  \
    const PairingLedger before = (ledger);              \
    EXPECT_TOVEL_ERROR((ledger).operation, expectedCase); \
    EXPECT_EQ((ledger), before);                        \
  } while (false)

// Passes the pairing's own trust, device identifier and device key, so a refusal comes from the
// document, the member, the time or the ledger's state. Cases that need a different trust or
// device call acceptInvitation directly.
void accept(PairingLedger& ledger, const TestPairing& pairing, const SignedDocument& document,
            std::optional<Uuid> memberID = std::nullopt, std::int64_t at = now) {
  ledger.acceptInvitation(document, pairing.trust(), pairing.deviceID, pairing.devicePublicKey, at, memberID);
}

// Starts with an empty ledger. Both pairings are constant, so a test that needs a deviating
// registration copies it and changes the copy.
struct RegisterShopTest : ::testing::Test {
  const TestPairing shop1{1};
  const TestPairing shop2{2};
  PairingLedger ledger;
};

TEST_F(RegisterShopTest, StoresTheRegistrationUnderItsSite) {
  const ShopRegistration registration = shop1.registration();
  ledger.registerShop(registration);
  ASSERT_EQ(ledger.registrations.size(), 1u);
  EXPECT_EQ(ledger.registrations.at(shop1.shop.siteID), registration);
  // The registration must also satisfy the rules for the ledger as a whole, which are checked
  // separately from the operation.
  EXPECT_NO_THROW(ledger.validate());
}

TEST_F(RegisterShopTest, RefusesInvalidDuplicateAndAlreadyPairedShops) {
  ShopRegistration invalid = shop1.registration();
  // The name is not empty but holds nothing except spaces, and that is already an invalid
  // configuration.
  invalid.name = "   ";
  EXPECT_REFUSED(ledger, registerShop(invalid), TovelError::invalidConfiguration);

  ledger.registerShop(shop1.registration());
  // Registering is not idempotent: even an identical registration is refused while the first one
  // is held.
  EXPECT_REFUSED(ledger, registerShop(shop1.registration()), TovelError::invalidTransition);

  // A paired site without registration blocks the shop, even with a fresh device.
  accept(ledger, shop2, shop2.sign(shop2.invitation()));
  // With the paired device's own key the refusal could also come from key reuse. The replaced
  // identifier and key leave the already paired site as the reason, hence invalidTransition and
  // not deviceKeyReused.
  ShopRegistration fresh = shop2.registration();
  fresh.deviceID = numberedUuid(0x77, 1);
  fresh.devicePublicKey = numberedKey(0x77, 1);
  EXPECT_REFUSED(ledger, registerShop(fresh), TovelError::invalidTransition);
}

// Shop 1 is held as a registration and shop 2 as a paired site, because the two maps are searched
// by different rules. Each candidate is a valid shop 3 that borrows a single value from one of
// them.
TEST_F(RegisterShopTest, RefusesDeviceKeysAndIdentifiersAlreadyInUse) {
  ledger.registerShop(shop1.registration());
  accept(ledger, shop2, shop2.sign(shop2.invitation()));

  ShopRegistration sameKey = TestPairing{3}.registration();
  sameKey.devicePublicKey = shop1.devicePublicKey;
  EXPECT_REFUSED(ledger, registerShop(sameKey), TovelError::deviceKeyReused);

  ShopRegistration sameDevice = TestPairing{3}.registration();
  sameDevice.deviceID = shop1.deviceID;
  EXPECT_REFUSED(ledger, registerShop(sameDevice), TovelError::deviceKeyReused);

  // Shop 2 has no registration, so this key can be found in its paired site alone.
  ShopRegistration pairedKey = TestPairing{3}.registration();
  pairedKey.devicePublicKey = shop2.devicePublicKey;
  EXPECT_REFUSED(ledger, registerShop(pairedKey), TovelError::deviceKeyReused);

  // Only the key of a paired site counts, not its device identifier.
  ShopRegistration pairedDevice = TestPairing{3}.registration();
  pairedDevice.deviceID = shop2.deviceID;
  EXPECT_NO_THROW(ledger.registerShop(pairedDevice));
}

TEST_F(RegisterShopTest, HoldsAtMostOneHundredRegistrations) {
  // Fills the ledger to one below the limit, so the hundredth registration is the last accepted
  // and the hundred and first the first refused. Each number must give a different shop and
  // device, or the loop itself would throw.
  for (std::uint16_t n = 1; n <= 99; ++n) ledger.registerShop(TestPairing{n}.registration());
  EXPECT_NO_THROW(ledger.registerShop(TestPairing{100}.registration()));
  EXPECT_EQ(ledger.registrations.size(), 100u);
  EXPECT_REFUSED(ledger, registerShop(TestPairing{101}.registration()), TovelError::invalidTransition);
}

// Starts with shop 1 registered but not paired. A test that needs the paired site beside it
// accepts the invitation itself.
struct ReplaceBootstrapTest : ::testing::Test {
  const TestPairing shop1{1};
  PairingLedger ledger;

  ReplaceBootstrapTest() { ledger.registerShop(shop1.registration()); }

  // Applies the change before the envelope is built, so the envelope fits its altered contents and
  // the shop's own key still vouches for them. A refusal then concerns what the setup says and not
  // who signed it.
  ShopBootstrapEnvelope envelopeWith(const std::function<void(ShopBootstrap&)>& change) const {
    ShopBootstrap setup = shop1.shop.bootstrap();
    change(setup);
    return shop1.shop.envelope(setup);
  }
};

TEST_F(ReplaceBootstrapTest, NewNameReplacesTheStoredOneAndKeepsTheDevice) {
  accept(ledger, shop1, shop1.sign(shop1.invitation()));
  // Site and registration are copied, not referenced. A reference would show the state after the
  // replacement, and the comparisons below would compare an object with itself.
  const PairedSite site = ledger.sites.at(shop1.shop.siteID);
  const ShopRegistration before = ledger.registrations.at(shop1.shop.siteID);

  // The changed fields are not among those that decide where a setup leads, so the replacement is
  // allowed although the shop is already paired. The 64 lower-case characters form an acceptable
  // leafSHA256; a lone "A" is refused further down.
  const auto renamed = envelopeWith([](ShopBootstrap& s) {
    s.name = "Corner Shop East";
    s.leafSHA256 = std::string(64, 'a');
  });
  ledger.replaceBootstrap(renamed, shop1.shop.siteID);

  const ShopRegistration& after = ledger.registrations.at(shop1.shop.siteID);
  EXPECT_EQ(after.name, "Corner Shop East");
  EXPECT_EQ(after.bootstrap, renamed);
  // Trust, device and creation time come from the old registration. Losing one of them would
  // separate the registration from the site already paired with the same device.
  EXPECT_EQ(after.trust, before.trust);
  EXPECT_EQ(after.deviceID, before.deviceID);
  EXPECT_EQ(after.devicePublicKey, before.devicePublicKey);
  EXPECT_EQ(after.createdAt, before.createdAt);
  EXPECT_EQ(ledger.sites.at(shop1.shop.siteID), site);
  EXPECT_NO_THROW(ledger.validate());
}

TEST_F(ReplaceBootstrapTest, RefusesUnknownShopsAndRegistrationsWithoutSetup) {
  // The envelope is good, but shop 2 has no registration that could receive it.
  EXPECT_REFUSED(ledger, replaceBootstrap(shop1.shop.envelope(), TestPairing{2}.shop.siteID),
                 TovelError::untrustedSite);
  // Without a stored setup there is nothing to replace, and the call does not add a first one. The
  // reset happens before the macro takes its copy, so it belongs to the expected state.
  ledger.registrations.at(shop1.shop.siteID).bootstrap.reset();
  EXPECT_REFUSED(ledger, replaceBootstrap(shop1.shop.envelope(), shop1.shop.siteID), TovelError::untrustedSite);
}

TEST_F(ReplaceBootstrapTest, RefusesAnotherShopOrAnotherWayIn) {
  // The site identifier matches and the signing key does not, so the envelope fails on trust. The
  // next case names another site instead and gives wrongShop.
  TestShop otherKey;
  otherKey.siteID = shop1.shop.siteID;
  otherKey.signer = TestSigner{9};
  EXPECT_REFUSED(ledger, replaceBootstrap(otherKey.envelope(), shop1.shop.siteID), TovelError::untrustedSite);

  const TestPairing otherSite{2};
  EXPECT_REFUSED(ledger, replaceBootstrap(otherSite.shop.envelope(), shop1.shop.siteID), TovelError::wrongShop);

  // These setups are signed by the right shop but lead to another host key, origin or destination.
  // Replacing a setup must not redirect a registered shop.
  for (const auto& other : shop1.setupsLeadingElsewhere()) {
    SCOPED_TRACE(other.changed);
    EXPECT_REFUSED(ledger, replaceBootstrap(shop1.shop.envelope(other.setup), shop1.shop.siteID),
                   TovelError::wrongShop);
  }

  // A setup that breaks its own rules is refused by its opening.
  EXPECT_REFUSED(ledger, replaceBootstrap(envelopeWith([](ShopBootstrap& s) { s.leafSHA256 = "A"; }),
                                          shop1.shop.siteID),
                 TovelError::invalidConfiguration);
}

// Shop 1 ends up both registered and paired, shop 2 registered only. Shop 1 has to be registered
// before its invitation is accepted, because registerShop refuses a site that is already paired.
struct ForgetTest : ::testing::Test {
  const TestPairing shop1{1};
  const TestPairing shop2{2};
  PairingLedger ledger;

  ForgetTest() {
    ledger.registerShop(shop1.registration());
    accept(ledger, shop1, shop1.sign(shop1.invitation()));
    ledger.registerShop(shop2.registration());
  }
};

TEST_F(ForgetTest, RemovesSiteAndRegistrationButKeepsTheInvitationConsumed) {
  ledger.forget(shop1.shop.siteID);
  EXPECT_FALSE(ledger.sites.contains(shop1.shop.siteID));
  EXPECT_FALSE(ledger.registrations.contains(shop1.shop.siteID));
  EXPECT_TRUE(ledger.registrations.contains(shop2.shop.siteID));
  // The consumed identifier outlives the site. If it were dropped as well, the old invitation
  // could be accepted again for as long as it is valid.
  EXPECT_TRUE(ledger.consumedInvitations.contains(shop1.invitationID));

  // The shop can come back, but not with the same invitation.
  ledger.registerShop(shop1.registration());
  // The call is written out because EXPECT_REFUSED puts the ledger in front of the operation,
  // which works for member functions and not for the accept helper. The renewed registration
  // succeeded, so shop 1's device key is free again and the consumed identifier is what stops the
  // document.
  EXPECT_REFUSED(ledger, acceptInvitation(shop1.sign(shop1.invitation()), shop1.trust(), shop1.deviceID,
                                          shop1.devicePublicKey, now, std::nullopt),
                 TovelError::replayedInvitation);

  // Shop 2 never had a site: holding a registration is enough to be forgotten.
  ledger.forget(shop2.shop.siteID);
  EXPECT_FALSE(ledger.registrations.contains(shop2.shop.siteID));
}

TEST_F(ForgetTest, RefusesAShopItDoesNotHold) {
  EXPECT_REFUSED(ledger, forget(TestPairing{3}.shop.siteID), TovelError::untrustedSite);
}

TEST_F(ForgetTest, InvalidResultLeavesTheLedgerAsItWas) {
  // Another shop's broken site makes the result fail validation; the forgotten shop
  // must still be there afterwards.
  ledger.sites.at(shop1.shop.siteID).invitation.signature[5] ^= 0x01;
  // Forgetting shop 2 touches nothing of shop 1, yet the error is shop 1's broken signature. The
  // whole resulting ledger is validated, and a failure there must undo the removal too.
  EXPECT_REFUSED(ledger, forget(shop2.shop.siteID), TovelError::invalidSignature);
  EXPECT_TRUE(ledger.registrations.contains(shop2.shop.siteID));
}

// The ledger is empty at first, so an invitation is compared with the trust and device handed in.
// Tests about registered shops add the registration themselves.
struct AcceptInvitationTest : ::testing::Test {
  const TestPairing shop1{1};
  PairingLedger ledger;

  // Signs the invitation after the test has changed it, so the signature is valid and the refusal
  // comes from the contents, the member, the time or the ledger's state. The steps of
  // EXPECT_REFUSED are repeated because accept is not a member of the ledger.
  void refuse(const PairingInvitation& invitation, TovelErrorCode expected,
              std::optional<Uuid> memberID = std::nullopt, std::int64_t at = now) {
    const PairingLedger before = ledger;
    EXPECT_TOVEL_ERROR(accept(ledger, shop1, shop1.sign(invitation), memberID, at), expected);
    EXPECT_EQ(ledger, before);
  }
};

TEST_F(AcceptInvitationTest, RecordsAPendingSiteFromTheInvitation) {
  const SignedDocument document = shop1.sign(shop1.invitation());
  accept(ledger, shop1, document, shop1.memberID);
  ASSERT_EQ(ledger.sites.size(), 1u);
  const PairedSite& site = ledger.sites.at(shop1.shop.siteID);
  EXPECT_EQ(site.trust, shop1.trust());
  EXPECT_EQ(site.invitationID, shop1.invitationID);
  EXPECT_EQ(site.deviceID, shop1.deviceID);
  EXPECT_EQ(site.devicePublicKey, shop1.devicePublicKey);
  EXPECT_EQ(site.configuration, shop1.shop.configuration());
  EXPECT_EQ(site.invitation, document);
  // A new site is pending: no decision document and revision 0. These values belong together, and
  // the first decision must therefore carry at least revision 1.
  EXPECT_FALSE(site.decision.has_value());
  EXPECT_EQ(site.authorization, DeviceAuthorization::pendingApproval);
  EXPECT_EQ(site.decisionRevision, 0);
  EXPECT_EQ(site.memberID, shop1.memberID);
  EXPECT_EQ(site.protocolVersion, 2);
  // The comparison with the whole expected site also catches a field that the single checks above
  // leave out.
  EXPECT_EQ(site, shop1.pendingSite());
  EXPECT_EQ(ledger.consumedInvitations, std::set<Uuid>{shop1.invitationID});
  EXPECT_NO_THROW(ledger.validate());
}

// A version-1 invitation names no member, so the site has none either. The version is written out
// in the site's JSON, because it settles which version later signatures are verified with.
TEST_F(AcceptInvitationTest, VersionOneInvitationGivesASiteThatNamesItsVersion) {
  accept(ledger, shop1, shop1.sign(shop1.invitationVersion1()));
  const PairedSite& site = ledger.sites.at(shop1.shop.siteID);
  EXPECT_EQ(site.protocolVersion, 1);
  EXPECT_FALSE(site.memberID.has_value());
  EXPECT_EQ(site.toJson()["protocolVersion"], 1);
  EXPECT_NO_THROW(ledger.validate());
}

TEST_F(AcceptInvitationTest, RegistrationOfTheShopStaysBesideTheSite) {
  ledger.registerShop(shop1.registration());
  accept(ledger, shop1, shop1.sign(shop1.invitation()));
  // Accepting does not use up the registration. A paired shop still needs it, for example when
  // replaceBootstrap looks up the stored setup.
  EXPECT_TRUE(ledger.registrations.contains(shop1.shop.siteID));
  EXPECT_TRUE(ledger.sites.contains(shop1.shop.siteID));
  EXPECT_NO_THROW(ledger.validate());
}

TEST_F(AcceptInvitationTest, RefusesDocumentsThatDoNotOpen) {
  // The payload grows to one byte above the maximum after signing. The refusal is reported as
  // invalidSignature, like the other documents that cannot be verified.
  SignedDocument oversized = shop1.sign(shop1.invitation());
  oversized.payload.resize(SignedDocument::maximumPayloadSize + 1, ' ');
  EXPECT_REFUSED(ledger, acceptInvitation(oversized, shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now,
                                          std::nullopt),
                 TovelError::invalidSignature);

  auto version3 = shop1.invitation();
  version3.version = 3;
  refuse(version3, TovelError::unsupportedVersion);

  // The declared version is part of what was signed.
  auto version1 = shop1.invitationVersion1();
  // The payload says version 1 while the signature was made for version 2. The two disagree, so
  // verification fails before the contents count.
  EXPECT_REFUSED(ledger, acceptInvitation(shop1.sign(version1, 2), shop1.trust(), shop1.deviceID,
                                          shop1.devicePublicKey, now, std::nullopt),
                 TovelError::invalidSignature);

  // The contents are those of a good invitation; the key alone is wrong.
  const TestSigner other{9};
  EXPECT_REFUSED(ledger, acceptInvitation(other.sign(SignedPurpose::invitation, shop1.invitation().toJson()),
                                          shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now, std::nullopt),
                 TovelError::invalidSignature);
  // The right shop signed this document, but as a decision. The purpose is part of the signature,
  // so one kind of document cannot stand in for the other.
  EXPECT_REFUSED(ledger, acceptInvitation(shop1.sign(shop1.decision(1, DeviceAuthorization::approved)),
                                          shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now, std::nullopt),
                 TovelError::invalidSignature);
  // Key and purpose are right, so the document verifies, and then the payload lacks nearly all its
  // fields. The decoding failure surfaces as a TovelError, which tells it apart from a bad
  // signature.
  EXPECT_REFUSED(ledger, acceptInvitation(shop1.shop.signer.sign(SignedPurpose::invitation, json{{"version", 2}}),
                                          shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now, std::nullopt),
                 TovelError::invalidConfiguration);
}

TEST_F(AcceptInvitationTest, MemberRules) {
  // No member is passed in here, so the refusal shows that a version-2 invitation must name one by
  // itself. An invitation that does name one is accepted without an expected member, as many tests
  // here do.
  auto noMember = shop1.invitation();
  noMember.memberID.reset();
  refuse(noMember, TovelError::wrongMember);
  refuse(shop1.invitation(), TovelError::wrongMember, numberedUuid(0x99, 1));
  // An expected member cannot be met by a version-1 invitation, because that version carries none.
  refuse(shop1.invitationVersion1(), TovelError::wrongMember, shop1.memberID);
  // A version-2 invitation without a member is refused before any later check.
  noMember.expiresAt = 0;
  // An expiry of 0 would give expiredInvitation if the time were checked first.
  refuse(noMember, TovelError::wrongMember);
}

TEST_F(AcceptInvitationTest, ARegisteredShopNeedsTheRegisteredTrustDeviceAndSetup) {
  ledger.registerShop(shop1.registration());
  // The same version-1 invitation is accepted when the shop is not registered. A registration
  // raises the requirement.
  refuse(shop1.invitationVersion1(), TovelError::wrongShop);

  const TestSigner other{9};
  auto otherKeyInvitation = other.sign(SignedPurpose::invitation, shop1.invitation().toJson());
  // The other key's own trust is passed along, so the signature verifies. What refuses the call is
  // the comparison with the trust kept in the registration.
  EXPECT_REFUSED(ledger, acceptInvitation(otherKeyInvitation, other.trust(shop1.shop.siteID), shop1.deviceID,
                                          shop1.devicePublicKey, now, std::nullopt),
                 TovelError::wrongShop);

  // Invitation and argument name the same new device and agree with each other. Against a
  // registration the difference counts as wrongShop; without one, a device mismatch gives
  // wrongDevice.
  auto otherDevice = shop1.invitation();
  otherDevice.deviceID = numberedUuid(0x77, 1);
  EXPECT_REFUSED(ledger, acceptInvitation(shop1.sign(otherDevice), shop1.trust(), otherDevice.deviceID,
                                          shop1.devicePublicKey, now, std::nullopt),
                 TovelError::wrongShop);
  auto otherKey = shop1.invitation();
  otherKey.devicePublicKey = numberedKey(0x77, 1);
  EXPECT_REFUSED(ledger, acceptInvitation(shop1.sign(otherKey), shop1.trust(), shop1.deviceID,
                                          otherKey.devicePublicKey, now, std::nullopt),
                 TovelError::wrongShop);

  // An invitation leading where another setup would lead.
  for (const auto& elsewhere : shop1.setupsLeadingElsewhere()) {
    SCOPED_TRACE(elsewhere.changed);
    auto invitation = shop1.invitation();
    invitation.configuration.hostPublicKey = elsewhere.setup.hostPublicKey;
    invitation.configuration.httpsOrigin = elsewhere.setup.httpsOrigin;
    invitation.configuration.destination = elsewhere.setup.destination;
    // The route follows the new destination, so the configuration stays consistent in itself and
    // differs from the registered setup in where it leads.
    invitation.configuration.allowedRoutes = {elsewhere.setup.destination + "/32"};
    refuse(invitation, TovelError::wrongShop);
  }

  // Without a setup in the registration the configuration is not compared with it.
  ledger.registrations.at(shop1.shop.siteID).bootstrap.reset();
  auto moved = shop1.invitation();
  moved.configuration.httpsOrigin = "https://other.halcyra.test";
  // The refused attempts above consumed nothing, so the default invitation identifier is still
  // unused and can be accepted now.
  EXPECT_NO_THROW(accept(ledger, shop1, shop1.sign(moved)));
}

TEST_F(AcceptInvitationTest, InvitationMustBeForThisSiteAndDevice) {
  // The configuration names a site other than the one in the trust that is passed in. That is a
  // question of trust, whereas a different device identifier or key gives wrongDevice.
  auto otherSite = shop1.invitation();
  otherSite.configuration.siteID = numberedUuid(0x51, 9);
  refuse(otherSite, TovelError::untrustedSite);

  auto otherDevice = shop1.invitation();
  otherDevice.deviceID = numberedUuid(0x77, 1);
  refuse(otherDevice, TovelError::wrongDevice);

  auto otherKey = shop1.invitation();
  otherKey.devicePublicKey = numberedKey(0x77, 1);
  refuse(otherKey, TovelError::wrongDevice);
}

TEST_F(AcceptInvitationTest, IssueTimeAndLifetimeAtTheirBoundaries) {
  // Without an expected error the invitation must be accepted.
  struct Case {
    std::int64_t issuedAt;
    std::int64_t expiresAt;
    std::int64_t at;
    std::optional<TovelErrorCode> expected;
  };
  constexpr auto maxTime = std::numeric_limits<std::int64_t>::max();
  constexpr auto minTime = std::numeric_limits<std::int64_t>::min();
  // The rows pin these limits: issue time and clock are not negative, the issue may lie up to 5 s
  // ahead, the expiry must lie after both issue and now, and the lifetime is at most 900 s. At
  // 1000, an issue time of 1005 passes and 1006 does not; 1000 to 1900 passes and 1000 to 1901
  // does not. The rows with minTime and maxTime reach values where a plain sum or difference would
  // overflow, which is undefined for signed integers: with the clock at maxTime, now + 5 no longer
  // fits.
  const Case cases[] = {
      {1005, 1600, 1000, std::nullopt},
      {1006, 1600, 1000, TovelError::futureInvitation},
      {1000, 1900, 1000, std::nullopt},
      {1000, 1901, 1000, TovelError::expiredInvitation},
      {1000, 1000, 1000, TovelError::expiredInvitation},
      {1000, 1001, 1000, std::nullopt},
      {100, 999, 1000, TovelError::expiredInvitation},
      // Expiry before issue, although after now.
      {1004, 1003, 1000, TovelError::expiredInvitation},
      {0, 900, 1, std::nullopt},
      {-1, 600, 0, TovelError::futureInvitation},
      {0, 600, -1, TovelError::futureInvitation},
      {minTime, 600, 0, TovelError::futureInvitation},
      {1000, maxTime, 1000, TovelError::expiredInvitation},
      {maxTime - 1, maxTime, maxTime, TovelError::expiredInvitation},
      {maxTime - 3, maxTime, maxTime - 5, std::nullopt},
      {1000, minTime, 1000, TovelError::expiredInvitation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "issued " << c.issuedAt << ", expires " << c.expiresAt << ", now " << c.at);
    // All rows share one invitation identifier. On a common ledger, the first accepted row would
    // turn later ones into replays.
    PairingLedger fresh;
    auto invitation = shop1.invitation();
    invitation.issuedAt = c.issuedAt;
    invitation.expiresAt = c.expiresAt;
    if (c.expected) {
      EXPECT_TOVEL_ERROR(accept(fresh, shop1, shop1.sign(invitation), std::nullopt, c.at), *c.expected);
      EXPECT_EQ(fresh, PairingLedger());
    } else {
      EXPECT_NO_THROW(accept(fresh, shop1, shop1.sign(invitation), std::nullopt, c.at));
    }
  }
}

// The shop is already paired after the first acceptance, yet repeating the document gives
// replayedInvitation. The replay is noticed before the existing site.
TEST_F(AcceptInvitationTest, ReplayAndAlreadyPairedShops) {
  const SignedDocument document = shop1.sign(shop1.invitation());
  accept(ledger, shop1, document);
  EXPECT_REFUSED(ledger, acceptInvitation(document, shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now,
                                          std::nullopt),
                 TovelError::replayedInvitation);
  // After its expiry the same document is expired first.
  EXPECT_REFUSED(ledger, acceptInvitation(document, shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now + 600,
                                          std::nullopt),
                 TovelError::expiredInvitation);

  // Number 1 again gives the same shop and device, and the new invitation identifier gets past the
  // replay check. What is left is the existing site: pending or approved gives invalidTransition,
  // revoked gives revokedDevice.
  TestPairing second{1};
  second.invitationID = numberedUuid(0xb9, 1);
  refuse(second.invitation(), TovelError::invalidTransition);

  ledger.applyDecision(shop1.sign(shop1.decision(1, DeviceAuthorization::approved)), shop1.shop.siteID, now);
  refuse(second.invitation(), TovelError::invalidTransition);
  ledger.applyDecision(shop1.sign(shop1.decision(2, DeviceAuthorization::revoked)), shop1.shop.siteID, now);
  refuse(second.invitation(), TovelError::revokedDevice);
}

TEST_F(AcceptInvitationTest, ConfigurationIsCheckedLast) {
  auto badConfiguration = shop1.invitation();
  badConfiguration.configuration.version = 2;
  refuse(badConfiguration, TovelError::unsupportedVersion);

  auto publicDestination = shop1.invitation();
  publicDestination.configuration.destination = "198.51.100.1";
  // The route is moved along with the destination, so the two agree and it is the public address
  // that is refused.
  publicDestination.configuration.allowedRoutes = {"198.51.100.1/32"};
  refuse(publicDestination, TovelError::invalidConfiguration);

  // The device's own key as the shop's host key fails only after every other check.
  auto ownKey = shop1.invitation();
  ownKey.configuration.hostPublicKey = shop1.devicePublicKey;
  refuse(ownKey, TovelError::invalidConfiguration);
  // An expiry equal to now counts as expired. The invitation now breaks two rules, and the time is
  // reported before the key clash.
  ownKey.expiresAt = now;
  refuse(ownKey, TovelError::expiredInvitation);
}

// Holds two pending sites, shop 1 of version 2 and shop 2 of version 1, because a decision is
// verified with the version of its site. Neither shop is registered.
struct ApplyDecisionTest : ::testing::Test {
  const TestPairing shop1{1};
  const TestPairing shop2{2};
  PairingLedger ledger;

  ApplyDecisionTest() {
    accept(ledger, shop1, shop1.sign(shop1.invitation()));
    accept(ledger, shop2, shop2.sign(shop2.invitationVersion1()));
  }

  // Looks the site up anew on each call, so it shows the state after the latest decision.
  const PairedSite& site1() const { return ledger.sites.at(shop1.shop.siteID); }

  // Signed with the site's version 2 whatever the payload says.
  void apply(const DeviceDecision& decision, std::int64_t at = now) {
    ledger.applyDecision(shop1.sign(decision, 2), shop1.shop.siteID, at);
  }
  // The decision is signed after its change, so the refusal comes from comparing its contents with
  // the site.
  void refuse(const DeviceDecision& decision, TovelErrorCode expected, std::int64_t at = now) {
    const PairingLedger before = ledger;
    EXPECT_TOVEL_ERROR(apply(decision, at), expected);
    EXPECT_EQ(ledger, before);
  }
};

TEST_F(ApplyDecisionTest, ApprovesAgainAndRevokesWithRisingRevisions) {
  const SignedDocument approval = shop1.sign(shop1.decision(1, DeviceAuthorization::approved));
  ledger.applyDecision(approval, shop1.shop.siteID, now);
  EXPECT_EQ(site1().authorization, DeviceAuthorization::approved);
  EXPECT_EQ(site1().decisionRevision, 1);
  // The signed document itself is kept and not just its result, because validation verifies it
  // again later.
  EXPECT_EQ(site1().decision, approval);
  EXPECT_EQ(site1(), shop1.approvedSite());
  EXPECT_NO_THROW(ledger.validate());

  // Revisions may jump, here from 1 to 5. They must rise but need not follow one another closely.
  apply(shop1.decision(5, DeviceAuthorization::approved));
  EXPECT_EQ(site1().decisionRevision, 5);
  apply(shop1.decision(6, DeviceAuthorization::revoked));
  EXPECT_EQ(site1().authorization, DeviceAuthorization::revoked);
  EXPECT_NO_THROW(ledger.validate());
  // Nothing but the decision fields changed.
  PairedSite expected = shop1.pendingSite();
  // The decision is signed a second time and must equal the stored document, so this comparison
  // relies on signing giving the same result for the same input.
  expected.decision = shop1.sign(shop1.decision(6, DeviceAuthorization::revoked));
  expected.authorization = DeviceAuthorization::revoked;
  expected.decisionRevision = 6;
  EXPECT_EQ(site1(), expected);
}

TEST_F(ApplyDecisionTest, RefusesUnknownSitesAndDocumentsThatDoNotOpen) {
  // The ledger holds no site under this identifier, so it has no trust with which to judge the
  // document.
  EXPECT_REFUSED(ledger, applyDecision(shop1.sign(shop1.decision(1, DeviceAuthorization::approved)),
                                       TestPairing{3}.shop.siteID, now),
                 TovelError::untrustedSite);
  auto decision = shop1.decision(1, DeviceAuthorization::approved);
  // Payload and site are both version 2, but the signature was made for version 1. The site's
  // version governs the verification.
  EXPECT_REFUSED(ledger, applyDecision(shop1.sign(decision, 1), shop1.shop.siteID, now),
                 TovelError::invalidSignature);
  EXPECT_REFUSED(ledger, applyDecision(shop1.sign(shop1.invitation()), shop1.shop.siteID, now),
                 TovelError::invalidSignature);
  EXPECT_REFUSED(ledger, applyDecision(shop1.shop.signer.sign(SignedPurpose::decision, json{{"version", 2}}),
                                       shop1.shop.siteID, now),
                 TovelError::invalidConfiguration);
}

// Each change spoils a decision that would otherwise be accepted, so the error belongs to that
// change. The two rows with a pair of faults fix the order: the member comes before the site, and
// the issue time before the revision.
TEST_F(ApplyDecisionTest, DecisionMustMatchTheSiteInOrder) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid revision-1 approval before it is signed.
    std::function<void(DeviceDecision&)> change;
    TovelErrorCode expected;
  };
  const Case cases[] = {
      {"payload version 1", [](DeviceDecision& d) { d.version = 1; }, TovelError::unsupportedVersion},
      {"no member", [](DeviceDecision& d) { d.memberID.reset(); }, TovelError::wrongMember},
      {"another member", [](DeviceDecision& d) { d.memberID = numberedUuid(0x99, 1); }, TovelError::wrongMember},
      {"another site and another member",
       [](DeviceDecision& d) {
         d.siteID = numberedUuid(0x51, 9);
         d.memberID = numberedUuid(0x99, 1);
       },
       TovelError::wrongMember},
      {"another site", [](DeviceDecision& d) { d.siteID = numberedUuid(0x51, 9); }, TovelError::untrustedSite},
      {"another device", [](DeviceDecision& d) { d.deviceID = numberedUuid(0x77, 1); }, TovelError::wrongDevice},
      {"another device key", [](DeviceDecision& d) { d.devicePublicKey = numberedKey(0x77, 1); },
       TovelError::wrongDevice},
      {"another invitation", [](DeviceDecision& d) { d.invitationID = numberedUuid(0xb9, 1); },
       TovelError::wrongDevice},
      {"issued 6 s ahead", [](DeviceDecision& d) { d.issuedAt = now + 6; }, TovelError::futureInvitation},
      {"negative issue time", [](DeviceDecision& d) { d.issuedAt = -1; }, TovelError::futureInvitation},
      {"revision 0", [](DeviceDecision& d) { d.revision = 0; }, TovelError::staleDecision},
      {"pending approval", [](DeviceDecision& d) { d.authorization = DeviceAuthorization::pendingApproval; },
       TovelError::invalidTransition},
      {"future and stale", [](DeviceDecision& d) {
         d.issuedAt = now + 6;
         d.revision = 0;
       }, TovelError::futureInvitation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decision = shop1.decision(1, DeviceAuthorization::approved);
    c.change(decision);
    // Refusals leave the site pending at revision 0, which lets all rows run on the same ledger.
    refuse(decision, c.expected);
  }

  // Issued 5 s ahead is still acceptable, and a decision has no expiry.
  auto ahead = shop1.decision(1, DeviceAuthorization::approved);
  ahead.issuedAt = now + 5;
  EXPECT_NO_THROW(apply(ahead));
  // Revision 1 was used up just above, so this one needs 2. It was issued at 0 and is applied a
  // billion seconds later, and still passes.
  auto old = shop1.decision(2, DeviceAuthorization::approved);
  old.issuedAt = 0;
  EXPECT_NO_THROW(apply(old, 1'000'000'000));
}

TEST_F(ApplyDecisionTest, RevisionsOnlyRiseAndRevocationIsFinal) {
  apply(shop1.decision(3, DeviceAuthorization::approved));
  refuse(shop1.decision(3, DeviceAuthorization::approved), TovelError::staleDecision);
  // A revocation gets no exception: a lower revision is stale whatever it decides.
  refuse(shop1.decision(2, DeviceAuthorization::revoked), TovelError::staleDecision);
  // A decided site cannot return to pending, even with a higher revision.
  refuse(shop1.decision(4, DeviceAuthorization::pendingApproval), TovelError::invalidTransition);

  apply(shop1.decision(4, DeviceAuthorization::revoked));
  // The site is revoked and the revision is not higher, and the stale revision is reported first.
  // With revision 5 the revocation itself becomes the reason, even for a second revocation.
  refuse(shop1.decision(4, DeviceAuthorization::approved), TovelError::staleDecision);
  refuse(shop1.decision(5, DeviceAuthorization::approved), TovelError::revokedDevice);
  refuse(shop1.decision(5, DeviceAuthorization::revoked), TovelError::revokedDevice);
}

TEST_F(ApplyDecisionTest, VersionOneSiteTakesVersionOneDecisionsWithoutMember) {
  const auto& site2 = shop2.shop.siteID;
  // A proper version-2 decision from the right shop does not verify here, because the site was
  // paired with version 1.
  EXPECT_REFUSED(ledger, applyDecision(shop2.sign(shop2.decision(1, DeviceAuthorization::approved)), site2, now),
                 TovelError::invalidSignature);
  auto withMember = shop2.decisionVersion1(1, DeviceAuthorization::approved);
  withMember.memberID = shop2.memberID;
  EXPECT_REFUSED(ledger, applyDecision(shop2.sign(withMember), site2, now), TovelError::wrongMember);
  auto version2Payload = shop2.decisionVersion1(1, DeviceAuthorization::approved);
  version2Payload.version = 2;
  // This signature does fit the site, so the check goes one step further and finds the payload's
  // own version wrong.
  EXPECT_REFUSED(ledger, applyDecision(shop2.sign(version2Payload, 1), site2, now), TovelError::unsupportedVersion);

  // The refused attempts did not use up revision 1.
  ledger.applyDecision(shop2.sign(shop2.decisionVersion1(1, DeviceAuthorization::approved)), site2, now);
  EXPECT_EQ(ledger.sites.at(site2).authorization, DeviceAuthorization::approved);
  EXPECT_NO_THROW(ledger.validate());
}

}  // namespace
}  // namespace tovel
