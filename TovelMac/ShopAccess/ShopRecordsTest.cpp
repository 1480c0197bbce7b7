/*
 * Reads a device status and an account from hand-built JSON, then spoils copies of them, one key
 * at a time, to show what the two fromJson functions insist on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TovelMac/ShopAccess/ShopAccount.h"
#include "TovelMac/ShopAccess/ShopDeviceStatus.h"

namespace tovel {
namespace {

const nlohmann::json signedDocument = {{"payload", "e30="}, {"signature", std::string(86, 'A') + "=="}};

// Builds a new document on each call, so a test can change or erase keys without affecting the
// next one. The "extra" key is there to show that an unknown key does not make reading fail.
nlohmann::json device() {
  return {{"id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
          {"memberID", "11111111-2222-4333-8444-555555555555"},
          {"publicKey", "not checked here"},
          {"status", "pending"},
          {"revision", 3},
          {"invitation", signedDocument},
          {"extra", true}};
}

TEST(ShopDeviceStatus, EveryKeyButTheDecisionIsRequired) {
  const auto plain = ShopDeviceStatus::fromJson(device());
  // The id went in as lower case, so this also shows that upperText does not depend on the case it
  // was read in.
  EXPECT_EQ(plain.id.upperText(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(plain.publicKey, "not checked here");
  EXPECT_EQ(plain.revision, 3);
  EXPECT_FALSE(plain.decision.has_value());

  auto decided = device();
  decided["decision"] = signedDocument;
  EXPECT_TRUE(ShopDeviceStatus::fromJson(decided).decision.has_value());
  // A null decision reads the same as a missing one.
  decided["decision"] = nullptr;
  EXPECT_FALSE(ShopDeviceStatus::fromJson(decided).decision.has_value());

  for (const char* key : {"id", "memberID", "publicKey", "status", "revision", "invitation"}) {
    // Starting from a full copy leaves exactly one key missing, so the throw can be put down to
    // that key.
    auto missing = device();
    missing.erase(key);
    EXPECT_ANY_THROW(ShopDeviceStatus::fromJson(missing)) << key;
  }
  auto wrongType = device();
  // The text "3" must not be converted to the number 3.
  wrongType["revision"] = "3";
  EXPECT_ANY_THROW(ShopDeviceStatus::fromJson(wrongType));
}

TEST(ShopAccount, EveryKeyIsRequired) {
  const nlohmann::json account = {{"id", "11111111-2222-4333-8444-555555555555"},
                                  {"name", "Ada"},
                                  {"email", "ada@shop.test"},
                                  {"mustChangePassword", false}};
  EXPECT_EQ(ShopAccount::fromJson(account).name, "Ada");
  for (const char* key : {"id", "name", "email", "mustChangePassword"}) {
    auto missing = account;
    missing.erase(key);
    EXPECT_ANY_THROW(ShopAccount::fromJson(missing)) << key;
  }
}

}  // namespace
}  // namespace tovel
