#include "TovelCore/Documents/DeviceDecision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestSigner.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::uuidFilledWith;

DeviceDecision sampleDecision() {
  return DeviceDecision{2, uuidFilledWith(0x11), uuidFilledWith(0x22), uuidFilledWith(0x33), keyFilledWith(0x44), 3,
                        1700000000, DeviceAuthorization::revoked, uuidFilledWith(0x55)};
}

TEST(DeviceAuthorization, TextFormIsExactlyTheCaseName) {
  for (const auto authorization :
       {DeviceAuthorization::pendingApproval, DeviceAuthorization::approved, DeviceAuthorization::revoked}) {
    EXPECT_EQ(deviceAuthorizationFromRawValue(rawValue(authorization)), authorization);
    EXPECT_EQ(deviceAuthorizationFromJson(toJson(authorization)), authorization);
  }
  EXPECT_EQ(rawValue(DeviceAuthorization::pendingApproval), "pendingApproval");
  for (const char* text : {"Approved", "APPROVED", "pending", "", "revoked "}) {
    EXPECT_EQ(deviceAuthorizationFromRawValue(text), std::nullopt) << text;
    EXPECT_THROW(deviceAuthorizationFromJson(text), DecodingError) << text;
  }
  EXPECT_THROW(deviceAuthorizationFromJson(1), DecodingError);
}

TEST(DeviceDecision, JsonFormRoundTripsAndLeavesOutAnAbsentMember) {
  const auto decision = sampleDecision();
  EXPECT_EQ(encodeJson(decision.toJson()),
            R"({"authorization":"revoked","deviceID":"33333333-3333-3333-3333-333333333333",)"
            R"("devicePublicKey":")" + keyFilledWith(0x44).base64() +
                R"(","invitationID":"22222222-2222-2222-2222-222222222222","issuedAt":1700000000,)"
                R"("memberID":"55555555-5555-5555-5555-555555555555","revision":3,)"
                R"("siteID":"11111111-1111-1111-1111-111111111111","version":2})");
  EXPECT_EQ(DeviceDecision::fromJson(decision.toJson()), decision);

  auto withoutMember = decision;
  withoutMember.memberID.reset();
  const auto json = withoutMember.toJson();
  EXPECT_FALSE(json.contains("memberID"));
  EXPECT_EQ(DeviceDecision::fromJson(json), withoutMember);
  auto withNullMember = json;
  withNullMember["memberID"] = nullptr;
  EXPECT_EQ(DeviceDecision::fromJson(withNullMember), withoutMember);
  EXPECT_NE(withoutMember, decision);
}

TEST(DeviceDecision, ReadingChecksTypesAndTheKeyButNoRule) {
  auto undeclared = sampleDecision().toJson();
  undeclared["surprise"] = {1, 2};
  undeclared["revision"] = -5;  // the ledger judges revisions, not the reader
  EXPECT_EQ(DeviceDecision::fromJson(undeclared).revision, -5);

  auto badKey = sampleDecision().toJson();
  badKey["devicePublicKey"] = "not a key";
  EXPECT_TOVEL_ERROR(DeviceDecision::fromJson(badKey), TovelError::invalidKey);

  const char* required[] = {"version", "siteID", "invitationID", "deviceID", "devicePublicKey",
                            "revision", "issuedAt", "authorization"};
  for (const char* key : required) {
    SCOPED_TRACE(key);
    auto missing = sampleDecision().toJson();
    missing.erase(key);
    EXPECT_THROW(DeviceDecision::fromJson(missing), DecodingError);
    auto wrongType = sampleDecision().toJson();
    wrongType[key] = nlohmann::json::array();
    EXPECT_THROW(DeviceDecision::fromJson(wrongType), DecodingError);
  }
}

}  // namespace
}  // namespace tovel
