/*
 * Checks the stored form of the pairing ledger and the rules that hold between its registrations,
 * paired sites and consumed invitations. Helpers fill the maps directly instead of going through
 * the ledger's operations, which lets a test build states that those would refuse. Decoding judges
 * the version and the shape of the data, while a separate call to validate verifies signatures and
 * cross-references, so both have to run before loaded data is known to be consistent. The rule
 * tests start from a valid sample, spoil one thing and expect one exact error.
 */
#include "TovelCore/Pairing/PairingLedger.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using testsupport::numberedUuid;
using testsupport::TestPairing;
using testsupport::TestShop;
using testsupport::TestSigner;

// Marks the invitation as consumed along with storing the site, because validation refuses a site
// whose invitation is not in that set. A second call for the same shop replaces its site.
void addSite(PairingLedger& ledger, const PairedSite& site) {
  ledger.consumedInvitations.insert(site.invitationID);
  ledger.sites.insert_or_assign(site.trust.siteID, site);
}

// Takes the map key from the registration itself, so key and record agree. Tests that want them to
// differ write to the map directly.
void addRegistration(PairingLedger& ledger, const ShopRegistration& registration) {
  ledger.registrations.insert_or_assign(registration.trust.siteID, registration);
}

// Shop 1 registered and approved, shop 2 a version-1 pairing without registration,
// and one consumed invitation that no site holds any more.
struct SampleLedger {
  const TestPairing shop1{1};
  const TestPairing shop2{2};
  // Shop 3 is not part of the ledger. Tests borrow its values when they need something valid that
  // belongs to another shop, or add it as a further shop.
  const TestPairing shop3{3};
  PairingLedger ledger;

  // The result must pass validation, since the tests rely on their own change being the first
  // fault. The last identifier belongs to no site and shows that this is allowed.
  SampleLedger() {
    addRegistration(ledger, shop1.registration());
    addSite(ledger, shop1.approvedSite());
    addSite(ledger, shop2.pendingSiteVersion1());
    ledger.consumedInvitations.insert(numberedUuid(0xee, 1));
  }

  // These accessors return references into the ledger, so a test changes the stored record itself.
  // They throw once the record has been moved to another key.
  PairedSite& site1() { return ledger.sites.at(shop1.shop.siteID); }
  PairedSite& site2() { return ledger.sites.at(shop2.shop.siteID); }
  ShopRegistration& registration1() { return ledger.registrations.at(shop1.shop.siteID); }
};

// The sample is kept apart from the test base class so that it can also be created on its own,
// once for each case in the table of broken rules.
struct LedgerFixture : ::testing::Test, SampleLedger {};

TEST(PairingLedgerCodingTest, EmptyLedgerValidatesAndEncodesAllFourKeys) {
  const PairingLedger empty = PairingLedger::empty();
  EXPECT_EQ(empty, PairingLedger());
  EXPECT_EQ(empty.version, 2);
  EXPECT_NO_THROW(empty.validate());
  const std::string text = encodeJson(empty.toJson());
  // The whole text is compared, which fixes the key order and the absence of spaces, and shows
  // that empty collections are written and not left out.
  EXPECT_EQ(text, R"({"consumedInvitations":[],"registrations":[],"sites":[],"version":2})");
  EXPECT_EQ(PairingLedger::fromJson(parseJson(text)), empty);
}

TEST_F(LedgerFixture, EncodingReadsBackIntoAnEqualLedger) {
  ASSERT_NO_THROW(ledger.validate());
  const PairingLedger decoded = PairingLedger::fromJson(parseJson(encodeJson(ledger.toJson())));
  EXPECT_EQ(decoded, ledger);
  // Equality alone does not show that the signed documents are still intact; validating verifies
  // the decoded signatures again.
  EXPECT_NO_THROW(decoded.validate());
}

TEST_F(LedgerFixture, MapsAreArraysAlternatingUpperCaseSiteIdentifierAndRecord) {
  const std::string text = encodeJson(ledger.toJson());
  const json file = json::parse(text);
  // The top level in sorted order, the maps as alternating arrays.
  EXPECT_EQ(text.rfind(R"({"consumedInvitations":[)", 0), 0u);
  EXPECT_LT(text.find(R"("registrations":[)"), text.find(R"("sites":[)"));
  EXPECT_NE(text.find(R"(],"version":2})"), std::string::npos);

  const json& sites = file["sites"];
  // Two sites give four entries, as each identifier is followed by its record: shop 1 at 0 and 1,
  // shop 2 at 2 and 3.
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[0], shop1.shop.siteID.upperText());
  EXPECT_EQ(sites[1], ledger.sites.at(shop1.shop.siteID).toJson());
  EXPECT_EQ(sites[2], shop2.shop.siteID.upperText());
  const json& registrations = file["registrations"];
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0], shop1.shop.siteID.upperText());
  EXPECT_EQ(registrations[1]["name"], "Corner Shop");
  // One invitation for each of the two sites, plus the one that no site holds.
  ASSERT_EQ(file["consumedInvitations"].size(), 3u);
  const json& consumed = file["consumedInvitations"];
  // Searches the array because the place of an identifier in it is not part of what this test
  // fixes.
  EXPECT_NE(std::find(consumed.begin(), consumed.end(), json(shop1.invitationID.upperText())), consumed.end());
  // Nested keys are sorted as well: "decision" before "decisionRevision" before "deviceID".
  const std::string site = encodeJson(sites[1]);
  // The closing quote and the colon belong to the search text; without them "decision" would also
  // match the start of "decisionRevision".
  EXPECT_LT(site.find(R"("decision":)"), site.find(R"("decisionRevision":)"));
  EXPECT_LT(site.find(R"("decisionRevision":)"), site.find(R"("deviceID":)"));
}

// Reading raises the version at once: a ledger in memory is version 2, and saving it writes the
// newer form with a registrations key. Sites and consumed invitations come over unchanged.
TEST_F(LedgerFixture, VersionOneFileReadsAsVersionTwoWithoutRegistrations) {
  json file = ledger.toJson();
  file["version"] = 1;
  file.erase("registrations");
  PairingLedger decoded = PairingLedger::fromJson(file);
  EXPECT_EQ(decoded.version, 2);
  EXPECT_TRUE(decoded.registrations.empty());
  EXPECT_EQ(decoded.sites, ledger.sites);
  EXPECT_EQ(decoded.consumedInvitations, ledger.consumedInvitations);
  // Its version-1 site still verifies, now without the registration beside shop 1.
  EXPECT_NO_THROW(decoded.validate());
  EXPECT_EQ(decoded.toJson()["version"], 2);
  EXPECT_TRUE(decoded.toJson().contains("registrations"));

  // In a version-1 file the key is not read at all, whatever it holds.
  file["registrations"] = "not a map";
  EXPECT_TRUE(PairingLedger::fromJson(file).registrations.empty());
  file["registrations"] = ledger.toJson()["registrations"];
  EXPECT_TRUE(PairingLedger::fromJson(file).registrations.empty());
}

TEST_F(LedgerFixture, DecodingRefusesOtherVersionsAndMalformedFiles) {
  json version3 = ledger.toJson();
  version3["version"] = 3;
  // The missing sites would be an error as well, but the version is judged first. A file from
  // another version is therefore reported as unsupported and not as damaged.
  version3.erase("sites");
  EXPECT_TOVEL_ERROR(PairingLedger::fromJson(version3), TovelError::unsupportedVersion);
  json version0 = ledger.toJson();
  version0["version"] = 0;
  EXPECT_TOVEL_ERROR(PairingLedger::fromJson(version0), TovelError::unsupportedVersion);

  // Faults in the shape of the file raise DecodingError, and its kind separates a missing key, a
  // wrong type and an unusable value.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    DecodingError::Kind kind;
  };
  // The UUID rows show the difference between the last two kinds: text that is no UUID is
  // corrupted data, a number in its place is a type mismatch. Erasing the last entry of sites
  // leaves three, an odd count in which one key has no record.
  const Case cases[] = {
      {"version 2 without registrations", [](json& f) { f.erase("registrations"); }, DecodingError::Kind::keyNotFound},
      {"no version", [](json& f) { f.erase("version"); }, DecodingError::Kind::keyNotFound},
      {"version as text", [](json& f) { f["version"] = "2"; }, DecodingError::Kind::typeMismatch},
      {"sites as an object", [](json& f) { f["sites"] = json::object(); }, DecodingError::Kind::typeMismatch},
      {"a key without its record", [](json& f) { f["sites"].erase(f["sites"].size() - 1); },
       DecodingError::Kind::dataCorrupted},
      {"a key that is not a UUID", [](json& f) { f["registrations"][0] = "shop one"; },
       DecodingError::Kind::dataCorrupted},
      {"a consumed invitation that is not a UUID", [](json& f) { f["consumedInvitations"].push_back(7); },
       DecodingError::Kind::typeMismatch},
      {"a record that is not an object", [](json& f) { f["sites"][1] = "site"; }, DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    // Encoded anew for each row, so one change cannot carry over into the next.
    json file = ledger.toJson();
    c.change(file);
    // The kind of the error has to be compared, so the exception is caught by hand. An exception
    // of another type is reported under the name of its case.
    try {
      PairingLedger::fromJson(file);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

TEST_F(LedgerFixture, DecodingChecksNoRuleAndIgnoresUndeclaredKeys) {
  json file = ledger.toJson();
  file["note"] = "hand edited";
  // Entry 1 is shop 1's record, entry 0 its identifier. The signed decision still says revision 1,
  // which decoding does not compare; validate finds the contradiction.
  file["sites"][1]["decisionRevision"] = 7;
  const PairingLedger decoded = PairingLedger::fromJson(file);
  EXPECT_EQ(decoded.sites.at(shop1.shop.siteID).decisionRevision, 7);
  EXPECT_FALSE(decoded.toJson().contains("note"));
  EXPECT_TOVEL_ERROR(decoded.validate(), TovelError::corruptStorage);
}

TEST_F(LedgerFixture, ValidLedgerPassesAndValidationChangesNothing) {
  const PairingLedger before = ledger;
  EXPECT_NO_THROW(ledger.validate());
  EXPECT_EQ(ledger, before);
}

TEST_F(LedgerFixture, EachBrokenRuleGivesItsError) {
  const TestSigner otherSigner{9};
  // Builds an envelope that names shop 1 but is signed by another key, so nothing except the
  // signer speaks against it.
  const auto otherKeyEnvelope = [&] {
    TestShop shop;
    shop.siteID = shop1.shop.siteID;
    shop.signer = TestSigner{9};
    return shop.envelope();
  };
  // The change receives the whole sample, because many faults need values from another shop or
  // touch two of the maps.
  struct Case {
    const char* name;
    std::function<void(SampleLedger&)> change;
    TovelErrorCode expected;
  };
  // Where one change would break several rules, the row repairs the others, so that the expected
  // error has one cause. Most contradictions between records give corruptStorage, while
  // signatures, versions and faulty configurations keep errors of their own.
  const Case cases[] = {
      {"ledger version 3", [](SampleLedger& f) { f.ledger.version = 3; }, TovelError::unsupportedVersion},
      {"ledger version 1 in memory", [](SampleLedger& f) { f.ledger.version = 1; }, TovelError::unsupportedVersion},
      // Registrations.
      {"registration failing its own rules",
       [](SampleLedger& f) { f.registration1().createdAt = -1; }, TovelError::invalidConfiguration},
      {"registration whose setup another key signed",
       [&](SampleLedger& f) { f.registration1().bootstrap = otherKeyEnvelope(); }, TovelError::untrustedSite},
      {"registration under another key",
       [](SampleLedger& f) {
         // Copied first, because erasing the entry destroys the record that registration1() refers
         // to. The record stays valid in itself and merely sits under the wrong identifier.
         auto registration = f.registration1();
         f.ledger.registrations.erase(f.shop1.shop.siteID);
         f.ledger.registrations.emplace(f.shop3.shop.siteID, registration);
       },
       TovelError::corruptStorage},
      {"two registrations with one device key",
       [](SampleLedger& f) {
         // Shop 3 has no site here, so the clash with shop 1's registration is the only fault. The
         // row with shop 2's key below shows the same clash against a paired site.
         auto registration = f.shop3.registration();
         registration.devicePublicKey = f.shop1.devicePublicKey;
         addRegistration(f.ledger, registration);
       },
       TovelError::corruptStorage},
      {"two registrations with one device identifier",
       [](SampleLedger& f) {
         auto registration = f.shop3.registration();
         registration.deviceID = f.shop1.deviceID;
         addRegistration(f.ledger, registration);
       },
       TovelError::corruptStorage},
      {"registration with the device key of another shop's site",
       [](SampleLedger& f) {
         auto registration = f.shop3.registration();
         registration.devicePublicKey = f.shop2.devicePublicKey;
         addRegistration(f.ledger, registration);
       },
       TovelError::corruptStorage},
      {"registration beside a version-1 site", [](SampleLedger& f) { addRegistration(f.ledger, f.shop2.registration()); },
       TovelError::corruptStorage},
      {"registration trusting another key than its site",
       [&](SampleLedger& f) {
         // The setup is removed first because it was signed by the old key. Left in place, it
         // would fail with untrustedSite, as in the case above, before registration and site are
         // compared.
         f.registration1().bootstrap.reset();
         f.registration1().trust.signingKey = otherSigner.publicKey();
       },
       TovelError::corruptStorage},
      {"registration with another device than its site",
       [](SampleLedger& f) { f.registration1().deviceID = f.shop3.deviceID; }, TovelError::corruptStorage},
      {"registration with another device key than its site",
       [](SampleLedger& f) { f.registration1().devicePublicKey = f.shop3.devicePublicKey; },
       TovelError::corruptStorage},
      // Paired sites.
      {"site under another key",
       [](SampleLedger& f) {
         // Copied before the erase for the same reason as the registration above. Its invitation
         // stays in the consumed set, so that rule is not broken too.
         auto site = f.site2();
         f.ledger.sites.erase(f.shop2.shop.siteID);
         f.ledger.sites.emplace(f.shop3.shop.siteID, site);
       },
       TovelError::corruptStorage},
      {"site whose configuration names another site",
       [](SampleLedger& f) { f.site2().configuration.siteID = f.shop3.shop.siteID; }, TovelError::corruptStorage},
      {"site whose invitation is not consumed",
       [](SampleLedger& f) { f.ledger.consumedInvitations.erase(f.shop2.invitationID); },
       TovelError::corruptStorage},
      {"negative revision", [](SampleLedger& f) { f.site2().decisionRevision = -1; }, TovelError::corruptStorage},
      {"approved at revision 0", [](SampleLedger& f) { f.site1().decisionRevision = 0; }, TovelError::corruptStorage},
      {"pending at revision 1", [](SampleLedger& f) { f.site2().decisionRevision = 1; }, TovelError::corruptStorage},
      {"host key equal to the device key, as signed",
       [](SampleLedger& f) {
         // The clash of keys is written into the signed invitation and the site alike. Signature
         // and configuration agree, and the equality of the two keys remains as the fault.
         auto invitation = f.shop3.invitation();
         invitation.configuration.hostPublicKey = f.shop3.devicePublicKey;
         PairedSite site = f.shop3.pendingSite();
         site.invitation = f.shop3.sign(invitation);
         site.configuration = invitation.configuration;
         addSite(f.ledger, site);
       },
       TovelError::corruptStorage},
      {"configuration of another version",
       [](SampleLedger& f) { f.site2().configuration.version = 2; }, TovelError::unsupportedVersion},
      {"configuration breaking a rule",
       [](SampleLedger& f) { f.site2().configuration.allowedRoutes = {"10.20.0.0/24"}; },
       TovelError::invalidConfiguration},
      {"protocol version 3", [](SampleLedger& f) { f.site2().protocolVersion = 3; }, TovelError::corruptStorage},
      {"version 2 without member",
       [](SampleLedger& f) {
         // Member and invitation are changed together, so they still match each other. The fault
         // left over is that a version-2 site must have a member.
         auto invitation = f.shop3.invitation();
         invitation.memberID.reset();
         PairedSite site = f.shop3.pendingSite();
         site.invitation = f.shop3.sign(invitation);
         site.memberID.reset();
         addSite(f.ledger, site);
       },
       TovelError::corruptStorage},
      {"altered invitation signature",
       [](SampleLedger& f) { f.site2().invitation.signature[0] ^= 0x01; }, TovelError::invalidSignature},
      {"altered invitation payload",
       [](SampleLedger& f) { f.site2().invitation.payload.back() = ' '; }, TovelError::invalidSignature},
      {"invitation signed for another purpose",
       [](SampleLedger& f) { f.site1().invitation = f.site1().decision.value(); }, TovelError::invalidSignature},
      {"version-1 site holding a version-2 invitation",
       [](SampleLedger& f) { f.site2().invitation = f.shop2.sign(f.shop2.invitation()); },
       TovelError::invalidSignature},
      {"invitation whose verified payload does not decode",
       [](SampleLedger& f) {
         // Signed by the right shop, for the right purpose and with the site's version 1, so
         // verification succeeds and decoding the payload is what fails.
         f.site2().invitation = f.shop2.shop.signer.sign(SignedPurpose::invitation, json{{"version", 1}}, 1);
       },
       TovelError::invalidConfiguration},
      {"invitation for another member",
       [](SampleLedger& f) { f.site1().memberID = f.shop3.memberID; }, TovelError::corruptStorage},
      {"invitation with another configuration",
       [](SampleLedger& f) { f.site2().configuration.name = "Other Shop"; }, TovelError::corruptStorage},
      {"invitation for another device", [](SampleLedger& f) { f.site2().deviceID = f.shop3.deviceID; },
       TovelError::corruptStorage},
      {"invitation for another device key",
       [](SampleLedger& f) { f.site2().devicePublicKey = f.shop3.devicePublicKey; }, TovelError::corruptStorage},
      {"invitation with another identifier",
       [](SampleLedger& f) {
         // The new identifier is also marked as consumed. Otherwise the missing entry would be a
         // second fault, and the comparison with the signed invitation would not be the one
         // tested.
         f.site2().invitationID = f.shop3.invitationID;
         f.ledger.consumedInvitations.insert(f.shop3.invitationID);
       },
       TovelError::corruptStorage},
      // Decisions.
      {"approved without a decision", [](SampleLedger& f) { f.site1().decision.reset(); }, TovelError::corruptStorage},
      {"stored approved while the decision revokes",
       [](SampleLedger& f) { f.site1().decision = f.shop1.sign(f.shop1.decision(1, DeviceAuthorization::revoked)); },
       TovelError::corruptStorage},
      {"decision replaced by an older one",
       [](SampleLedger& f) {
         // Both the revision and the document are valid alone. The site claims revision 2 while
         // the signed decision says 1, which is how an older document put back in place shows
         // itself.
         f.site1().decisionRevision = 2;
         f.site1().decision = f.shop1.sign(f.shop1.decision(1, DeviceAuthorization::approved));
       },
       TovelError::corruptStorage},
      {"decision for another site",
       [](SampleLedger& f) {
         // The decision is signed after the change, so it verifies and its contents contradict the
         // site. The following rows do the same with the member, the payload version and the
         // invitation.
         auto decision = f.shop1.decision(1, DeviceAuthorization::approved);
         decision.siteID = f.shop3.shop.siteID;
         f.site1().decision = f.shop1.sign(decision);
       },
       TovelError::corruptStorage},
      {"decision for another member",
       [](SampleLedger& f) {
         auto decision = f.shop1.decision(1, DeviceAuthorization::approved);
         decision.memberID = f.shop3.memberID;
         f.site1().decision = f.shop1.sign(decision);
       },
       TovelError::corruptStorage},
      {"decision of payload version 1 in a version-2 site",
       [](SampleLedger& f) {
         auto decision = f.shop1.decision(1, DeviceAuthorization::approved);
         decision.version = 1;
         // Signing with version 2 lets the document verify in this site, so the version inside the
         // payload is reached and refused.
         f.site1().decision = f.shop1.sign(decision, 2);
       },
       TovelError::corruptStorage},
      {"decision for another invitation",
       [](SampleLedger& f) {
         auto decision = f.shop1.decision(1, DeviceAuthorization::approved);
         decision.invitationID = f.shop3.invitationID;
         f.site1().decision = f.shop1.sign(decision);
       },
       TovelError::corruptStorage},
      {"decision with an altered signature",
       [](SampleLedger& f) { f.site1().decision->signature[63] ^= 0x80; }, TovelError::invalidSignature},
      {"decision whose verified payload does not decode",
       [](SampleLedger& f) {
         f.site1().decision = f.shop1.shop.signer.sign(SignedPurpose::decision, json{{"version", 2}});
       },
       TovelError::invalidConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sample for each row, since the changes are destructive and would otherwise pile up.
    SampleLedger fixture;
    c.change(fixture);
    EXPECT_TOVEL_ERROR(fixture.ledger.validate(), c.expected);
  }
}

TEST_F(LedgerFixture, RegistrationSetupMustMatchItsPairedSite) {
  for (const auto& other : shop1.setupsLeadingElsewhere()) {
    SCOPED_TRACE(other.changed);
    PairingLedger changed = ledger;
    // The envelope is properly signed by shop 1, so the setup is acceptable alone. It fails
    // because it leads somewhere else than the configuration of the paired site.
    changed.registrations.at(shop1.shop.siteID).bootstrap = shop1.shop.envelope(other.setup);
    EXPECT_TOVEL_ERROR(changed.validate(), TovelError::corruptStorage);
  }
  // Only those three: a new shop name in the setup is fine.
  ShopBootstrap renamed = shop1.shop.bootstrap();
  renamed.name = "Corner Shop East";
  registration1().bootstrap = shop1.shop.envelope(renamed);
  EXPECT_NO_THROW(ledger.validate());
}

TEST_F(LedgerFixture, VersionMismatchBetweenSigningInputAndPayload) {
  // Signed with version 2 in the signing input while the payload says version 1.
  auto invitation = shop3.invitation();
  invitation.version = 1;
  PairedSite site = shop3.pendingSite();
  // The signature fits the version-2 site and verifies. The fault then lies between the payload's
  // version and the site's, which counts as corruptStorage.
  site.invitation = shop3.sign(invitation, 2);
  addSite(ledger, site);
  EXPECT_TOVEL_ERROR(ledger.validate(), TovelError::corruptStorage);

  // The same document in a version-1 site does not even verify.
  site.protocolVersion.reset();
  // The member goes too, as a version-1 site has none. The second addSite replaces the first site,
  // since both belong to shop 3, and the signature for version 2 no longer fits.
  site.memberID.reset();
  addSite(ledger, site);
  EXPECT_TOVEL_ERROR(ledger.validate(), TovelError::invalidSignature);
}

TEST_F(LedgerFixture, AllowedCombinations) {
  // A consumed invitation without a site is what forgetting leaves behind.
  ledger.consumedInvitations.insert(shop3.invitationID);
  EXPECT_NO_THROW(ledger.validate());

  // Two paired sites may share a device key when no registration is involved.
  PairingLedger sharing;
  addSite(sharing, shop2.pendingSiteVersion1());
  TestPairing sameDevice{3};
  // Shop 3 takes over shop 2's device key before its site is built, so its invitation is signed
  // for that key and both sites are consistent.
  sameDevice.devicePublicKey = shop2.devicePublicKey;
  addSite(sharing, sameDevice.pendingSite());
  EXPECT_NO_THROW(sharing.validate());

  // A registration may sit alone, and may come without a setup envelope.
  auto registration = shop3.registration();
  registration.bootstrap.reset();
  addRegistration(ledger, registration);
  EXPECT_NO_THROW(ledger.validate());
}

// The limit counts distinct shops, not records: the full ledger holds 200 records for 100 shops
// and is valid.
TEST(PairingLedgerLimitsTest, AtMostOneHundredShopsCountedOnceAcrossBothMaps) {
  PairingLedger full;
  for (std::uint16_t n = 1; n <= 100; ++n) {
    const TestPairing pairing{n};
    addRegistration(full, pairing.registration());
    addSite(full, pairing.approvedSite());
  }
  EXPECT_NO_THROW(full.validate());

  PairingLedger oneMore = full;
  addRegistration(oneMore, TestPairing{101}.registration());
  EXPECT_TOVEL_ERROR(oneMore.validate(), TovelError::corruptStorage);

  // A hundred sites without a registration already fill the ledger. One registration for a further
  // shop makes 101, although the registrations map holds a single entry.
  PairingLedger sitesOnly;
  for (const auto& [id, site] : full.sites) addSite(sitesOnly, site);
  EXPECT_NO_THROW(sitesOnly.validate());
  addRegistration(sitesOnly, TestPairing{101}.registration());
  EXPECT_TOVEL_ERROR(sitesOnly.validate(), TovelError::corruptStorage);
}

TEST(PairingLedgerLimitsTest, AtMostTenThousandConsumedInvitations) {
  PairingLedger ledger;
  addSite(ledger, TestPairing{1}.pendingSite());
  // Counts by the size of the set, because the site's own invitation is already in it: 9999 more
  // are inserted, which the 16-bit counter can hold.
  for (std::uint16_t n = 1; ledger.consumedInvitations.size() < 10000; ++n) {
    ledger.consumedInvitations.insert(numberedUuid(0xcc, n));
  }
  EXPECT_NO_THROW(ledger.validate());
  // The different first number makes this identifier new. One already present would be absorbed by
  // the set and leave the size at 10000.
  ledger.consumedInvitations.insert(numberedUuid(0xcd, 1));
  EXPECT_TOVEL_ERROR(ledger.validate(), TovelError::corruptStorage);
}

TEST_F(LedgerFixture, DescribesItselfWithoutItsRecords) {
  std::ostringstream out;
  out << ledger;
  EXPECT_EQ(out.str(), "PairingLedger(<redacted>)");
  // GoogleTest prints values this way when a comparison fails, so the many equality checks on
  // ledgers do not spill keys and identifiers into the test output.
  EXPECT_EQ(::testing::PrintToString(ledger), "PairingLedger(<redacted>)");
}

}  // namespace
}  // namespace tovel
