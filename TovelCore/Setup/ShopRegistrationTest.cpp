#include "TovelCore/Setup/ShopRegistration.h"

#include <string>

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
using testsupport::TestSigner;
using testsupport::uuidFilledWith;

class ShopRegistrationTest : public ::testing::Test {
 protected:
  ShopRegistration registered(std::int64_t createdAt = 1700000000) const {
    return ShopRegistration::make(shop.envelope(), shop.signer.fingerprint(), deviceID, deviceKey, createdAt);
  }

  const TestShop shop{};
  const halcyra::Uuid deviceID = uuidFilledWith(0xd1);
  const PublicKey deviceKey = keyFilledWith(0xd2);
};

TEST_F(ShopRegistrationTest, FromASetupFileKeepsTrustNameAndEnvelope) {
  const auto registration = registered();
  EXPECT_EQ(registration.trust, shop.trust());
  EXPECT_EQ(registration.name, "Corner Shop");
  EXPECT_EQ(registration.deviceID, deviceID);
  EXPECT_EQ(registration.devicePublicKey, deviceKey);
  EXPECT_EQ(registration.bootstrap, shop.envelope());
  EXPECT_TOVEL_ERROR(ShopRegistration::make(shop.envelope(), TestSigner(9).fingerprint(), deviceID, deviceKey, 0),
                     TovelError::untrustedSite);
}

TEST_F(ShopRegistrationTest, CreationTimeMayBeZeroButNotNegative) {
  EXPECT_NO_THROW(registered(0));
  EXPECT_TOVEL_ERROR(registered(-1), TovelError::invalidConfiguration);
  auto stored = registered();
  stored.createdAt = std::numeric_limits<std::int64_t>::min();
  EXPECT_TOVEL_ERROR(stored.validate(), TovelError::invalidConfiguration);
}

TEST_F(ShopRegistrationTest, AStoredEnvelopeMustOpenUnderTheRegistrationsOwnTrust) {
  const TestShop otherShop{TestSigner(9), uuidFilledWith(0x52), keyFilledWith(0x62)};
  auto otherKey = registered();
  otherKey.bootstrap = otherShop.envelope();
  EXPECT_TOVEL_ERROR(otherKey.validate(), TovelError::untrustedSite);

  // Signed by the right key, but for another site.
  auto otherSiteSetup = shop.bootstrap();
  otherSiteSetup.siteID = uuidFilledWith(0x53);
  auto otherSite = registered();
  otherSite.bootstrap = shop.envelope(otherSiteSetup);
  EXPECT_TOVEL_ERROR(otherSite.validate(), TovelError::wrongShop);

  auto tampered = registered();
  tampered.bootstrap->document.payload.back() ^= 1;
  EXPECT_TOVEL_ERROR(tampered.validate(), TovelError::invalidSignature);
}

TEST_F(ShopRegistrationTest, ANameOtherThanTheEnvelopesStillValidates) {
  auto renamed = registered();
  renamed.name = "Back Office";
  EXPECT_NO_THROW(renamed.validate());
  renamed.name = " ";
  EXPECT_TOVEL_ERROR(renamed.validate(), TovelError::invalidConfiguration);
}

TEST_F(ShopRegistrationTest, FromAnUnsignedSetupThereIsNoEnvelope) {
  const ShopSetup setup{1, shop.siteID, "Preview Shop", shop.signer.publicKey()};
  const auto registration = ShopRegistration::make(setup, shop.signer.fingerprint(), deviceID, deviceKey, 5);
  EXPECT_EQ(registration.trust, shop.trust());
  EXPECT_EQ(registration.bootstrap, std::nullopt);
  EXPECT_FALSE(registration.toJson().contains("bootstrap"));
  EXPECT_TOVEL_ERROR(ShopRegistration::make(setup, TestSigner(9).fingerprint(), deviceID, deviceKey, 5),
                     TovelError::untrustedSite);
  auto version2 = setup;
  version2.version = 2;
  EXPECT_TOVEL_ERROR(ShopRegistration::make(version2, TestSigner(9).fingerprint(), deviceID, deviceKey, 5),
                     TovelError::invalidConfiguration);
}

TEST_F(ShopRegistrationTest, JsonFormRoundTripsWithTheEnvelopeNested) {
  const auto registration = registered();
  const auto json = registration.toJson();
  EXPECT_EQ(json["trust"], shop.trust().toJson());
  EXPECT_EQ(json["deviceID"], "D1D1D1D1-D1D1-D1D1-D1D1-D1D1D1D1D1D1");
  EXPECT_EQ(json["bootstrap"], shop.envelope().toJson());
  const auto back = ShopRegistration::fromJson(nlohmann::json::parse(encodeJson(json)));
  EXPECT_EQ(back, registration);
  EXPECT_NO_THROW(back.validate());

  auto withNull = json;
  withNull["bootstrap"] = nullptr;
  EXPECT_EQ(ShopRegistration::fromJson(withNull).bootstrap, std::nullopt);
  auto noTrust = json;
  noTrust.erase("trust");
  EXPECT_THROW(ShopRegistration::fromJson(noTrust), DecodingError);
  // Reading checks only types: a negative creation time is the validator's to refuse.
  auto negative = json;
  negative["createdAt"] = -3;
  EXPECT_EQ(ShopRegistration::fromJson(negative).createdAt, -3);
}

}  // namespace
}  // namespace tovel
