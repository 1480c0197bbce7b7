/*
 * Checks the stored form of a PairedSite, its equality and its redacted printing, on sites built
 * by TestPairing. The decoding tests start from the JSON of a valid site and damage it, so each
 * failure can be traced to the changed keys. Malformed JSON has to end in a DecodingError of a
 * certain kind, while an unusable key has to end in a TovelError. The rules between fields are
 * outside these tests, since fromJson() does not check them.
 */
#include "TovelCore/Pairing/PairedSite.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"
#include "common/Base64.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using testsupport::TestPairing;

TEST(PairedSiteTest, JsonRoundTripKeepsEveryField) {
  const TestPairing pairing;
  for (const PairedSite& site : {pairing.pendingSite(), pairing.approvedSite(), pairing.pendingSiteVersion1()}) {
    // Goes through real text, not just the json object, so the writer and the parser take part.
    // The three sites differ in which optional fields they hold.
    EXPECT_EQ(PairedSite::fromJson(json::parse(encodeJson(site.toJson()))), site);
  }
}

TEST(PairedSiteTest, JsonHasTheFieldNamesAndLeavesOutAbsentOptionals) {
  const TestPairing pairing;
  const json approved = pairing.approvedSite().toJson();
  for (const char* key : {"trust", "invitationID", "deviceID", "devicePublicKey", "configuration", "invitation",
                          "decision", "authorization", "decisionRevision", "memberID", "protocolVersion"}) {
    EXPECT_TRUE(approved.contains(key)) << key;
  }
  // Eight required fields and three optional ones. The loop above cannot notice an additional key;
  // the count can.
  EXPECT_EQ(approved.size(), 11u);
  EXPECT_EQ(approved["authorization"], "approved");
  EXPECT_EQ(approved["decisionRevision"], 1);
  EXPECT_EQ(approved["protocolVersion"], 2);
  EXPECT_EQ(approved["deviceID"], pairing.deviceID.upperText());
  EXPECT_EQ(approved["memberID"], pairing.memberID.upperText());
  EXPECT_EQ(approved["invitation"]["payload"], halcyra::base64Encode(pairing.approvedSite().invitation.payload));

  const json version1 = pairing.pendingSiteVersion1().toJson();
  EXPECT_FALSE(version1.contains("decision"));
  EXPECT_FALSE(version1.contains("memberID"));
  EXPECT_FALSE(version1.contains("protocolVersion"));
  // Only the eight required fields remain when decision, memberID and protocolVersion are all
  // absent.
  EXPECT_EQ(version1.size(), 8u);
}

TEST(PairedSiteTest, VersionOneSiteWithoutMemberOrProtocolVersionReads) {
  const TestPairing pairing;
  json stored = pairing.pendingSite().toJson();
  // Cutting the keys out is enough to imitate an old site here, because fromJson() does not
  // compare the fields with the signed invitation.
  stored.erase("memberID");
  stored.erase("protocolVersion");
  // Lower-case identifiers and undeclared keys are read as the platform reads them.
  stored["deviceID"] = pairing.deviceID.lowerText();
  stored["comment"] = "kept by an older build";
  const PairedSite site = PairedSite::fromJson(stored);
  EXPECT_FALSE(site.memberID.has_value());
  EXPECT_FALSE(site.protocolVersion.has_value());
  EXPECT_EQ(site.signingVersion(), 1);
  EXPECT_EQ(site.deviceID, pairing.deviceID);
  // An unknown key is dropped on reading, so writing the site again loses it.
  EXPECT_FALSE(site.toJson().contains("comment"));
}

TEST(PairedSiteTest, DecodingStopsAtTheFirstBadFieldInFieldOrder) {
  const TestPairing pairing;
  const json valid = pairing.approvedSite().toJson();
  const auto decode = [](json value) { return PairedSite::fromJson(value); };

  struct Case {
    const char* name;
    json value;
    DecodingError::Kind kind;
  };
  // Holds two faults at once. The key fault would give another error, so keyNotFound proves that
  // trust, the earlier field, was read first.
  json missingTrustAndBadKey = valid;
  missingTrustAndBadKey.erase("trust");
  missingTrustAndBadKey["devicePublicKey"] = "not a key";
  json nullDeviceID = valid;
  nullDeviceID["deviceID"] = nullptr;
  json capitalAuthorization = valid;
  // Case names are matched with their letter case, so a capital makes this a wrong value of the
  // right type: dataCorrupted, not typeMismatch.
  capitalAuthorization["authorization"] = "Approved";
  json revisionText = valid;
  revisionText["decisionRevision"] = "1";
  json missingInvitation = valid;
  missingInvitation.erase("invitation");
  json shortUuid = valid;
  // A string, as required, but not an identifier; hence dataCorrupted, whereas the text put in
  // place of a number above gives typeMismatch.
  shortUuid["invitationID"] = "1234";
  json decisionNotObject = valid;
  decisionNotObject["decision"] = "signed";
  json versionText = valid;
  versionText["protocolVersion"] = "2";
  const Case cases[] = {
      {"a missing trust comes before a bad key", missingTrustAndBadKey, DecodingError::Kind::keyNotFound},
      {"null device identifier", nullDeviceID, DecodingError::Kind::valueNotFound},
      {"authorization not a case name", capitalAuthorization, DecodingError::Kind::dataCorrupted},
      {"revision as text", revisionText, DecodingError::Kind::typeMismatch},
      {"missing invitation", missingInvitation, DecodingError::Kind::keyNotFound},
      {"malformed identifier", shortUuid, DecodingError::Kind::dataCorrupted},
      {"decision not an object", decisionNotObject, DecodingError::Kind::typeMismatch},
      {"protocol version as text", versionText, DecodingError::Kind::typeMismatch},
  };
  // The second handler reports an exception of another type under the name of its case, so the
  // remaining cases still run.
  for (const Case& c : cases) {
    try {
      decode(c.value);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }

  // Kept out of the table because an unusable key surfaces as a TovelError, which the loop above
  // would count as a failure.
  json badKey = valid;
  badKey["devicePublicKey"] = "AAAA";
  EXPECT_TOVEL_ERROR(decode(badKey), TovelError::invalidKey);
}

TEST(PairedSiteTest, EqualityComparesDocumentsByteForByteAndOptionals) {
  const TestPairing pairing;
  const PairedSite site = pairing.approvedSite();
  EXPECT_EQ(site, pairing.approvedSite());

  PairedSite flipped = site;
  // Changes a single bit of one signature byte, the smallest difference that equality has to
  // notice.
  flipped.invitation.signature[10] ^= 0x01;
  EXPECT_NE(flipped, site);

  PairedSite withoutDecision = site;
  withoutDecision.decision.reset();
  EXPECT_NE(withoutDecision, site);

  PairedSite withoutMember = site;
  withoutMember.memberID.reset();
  EXPECT_NE(withoutMember, site);

  PairedSite version1 = site;
  // The approved site has version 2. Both 1 and absent mean signing version 1, and each must
  // differ from it.
  version1.protocolVersion = 1;
  EXPECT_NE(version1, site);
  version1.protocolVersion.reset();
  EXPECT_NE(version1, site);
}

TEST(PairedSiteTest, DescribesItselfWithoutKeysOrDocuments) {
  const TestPairing pairing;
  const PairedSite site = pairing.approvedSite();
  std::ostringstream out;
  out << site;
  EXPECT_EQ(out.str(), "PairedSite(<redacted>)");
  // googletest prints values this way when an expectation fails, so a failed comparison of two
  // sites shows no keys either.
  EXPECT_EQ(::testing::PrintToString(site), "PairedSite(<redacted>)");
}

}  // namespace
}  // namespace tovel
