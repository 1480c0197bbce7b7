/*
 * Checks that an invitation survives the trip through JSON, how an absent member is written and
 * read, and which faults surface while reading. The sample takes its settings from a test shop,
 * and the tests edit its JSON to get the faulty inputs.
 */
#include "TovelCore/Documents/PairingInvitation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestShop.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::TestShop;
using testsupport::uuidFilledWith;

// The UUIDs and the key are filled with different bytes, so two swapped fields would break the
// comparisons. The expiry lies 600 after the issue time.
PairingInvitation sampleInvitation(const TestShop& shop) {
  return PairingInvitation{2,          uuidFilledWith(0x21),  uuidFilledWith(0x31), keyFilledWith(0x41), 1700000000,
                           1700000600, shop.configuration(), uuidFilledWith(0x71)};
}

TEST(PairingInvitation, JsonFormNestsTheConfigurationAndRoundTrips) {
  const TestShop shop;
  const auto invitation = sampleInvitation(shop);
  const auto json = invitation.toJson();
  EXPECT_EQ(json["configuration"], shop.configuration().toJson());
  EXPECT_EQ(json["invitationID"], "21212121-2121-2121-2121-212121212121");
  EXPECT_EQ(json["memberID"], "71717171-7171-7171-7171-717171717171");
  EXPECT_EQ(PairingInvitation::fromJson(json), invitation);
  // Every "/" of the key and the origin is escaped in the one encoding.
  EXPECT_NE(encodeJson(json).find(R"("httpsOrigin":"https:\/\/shop.halcyra.test")"), std::string::npos);
}

TEST(PairingInvitation, AnAbsentMemberHasNoKeyAndNullReadsAsAbsent) {
  const TestShop shop;
  auto invitation = sampleInvitation(shop);
  invitation.memberID.reset();
  const auto json = invitation.toJson();
  EXPECT_FALSE(json.contains("memberID"));
  auto withNull = json;
  withNull["memberID"] = nullptr;
  EXPECT_EQ(PairingInvitation::fromJson(json), PairingInvitation::fromJson(withNull));
  EXPECT_EQ(PairingInvitation::fromJson(json), invitation);
  // Shows that the member takes part in equality, which gives the two comparisons above their
  // meaning.
  EXPECT_NE(invitation, sampleInvitation(shop));

  auto badMember = json;
  badMember["memberID"] = "not-a-uuid";
  EXPECT_THROW(PairingInvitation::fromJson(badMember), DecodingError);
}

TEST(PairingInvitation, ReadingLeavesTheSiteRulesToItsUsers) {
  const TestShop shop;
  auto json = sampleInvitation(shop).toJson();
  // Three values are made unusual at once, and reading still succeeds. The version is refused only
  // when validate is called on the configuration.
  json["configuration"]["allowedRoutes"] = nlohmann::json::array();
  json["configuration"]["version"] = 7;
  json["expiresAt"] = -1;
  const auto invitation = PairingInvitation::fromJson(json);
  EXPECT_TOVEL_ERROR(invitation.configuration.validate(), TovelError::unsupportedVersion);

  auto badKey = sampleInvitation(shop).toJson();
  // A malformed key is the exception: it is refused during reading, even inside the nested
  // configuration, and keeps its own invalidKey error.
  badKey["configuration"]["hostPublicKey"] = "x";
  EXPECT_TOVEL_ERROR(PairingInvitation::fromJson(badKey), TovelError::invalidKey);
  auto notObject = sampleInvitation(shop).toJson();
  notObject["configuration"] = "configuration";
  EXPECT_THROW(PairingInvitation::fromJson(notObject), DecodingError);
}

}  // namespace
}  // namespace tovel
