#include "TovelCore/Setup/ShopSetup.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestSigner.h"

namespace tovel {
namespace {

using testsupport::TestSigner;
using testsupport::uuidFilledWith;

TEST(ShopSetup, VersionOneAndADisplayName) {
  const TestSigner signer{1};
  const auto site = uuidFilledWith(5);
  EXPECT_EQ(ShopSetup::make(site, "Corner Shop", signer.publicKey()).version, 1);
  EXPECT_TOVEL_ERROR(ShopSetup::make(site, "Corner Shop", signer.publicKey(), 2), TovelError::invalidConfiguration);
  for (const std::string& name : {std::string(81, 'n'), std::string("   "), std::string("Corner\tShop")}) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(ShopSetup::make(site, name, signer.publicKey()), TovelError::invalidConfiguration);
  }
}

TEST(ShopSetup, TrustedSiteValidatesFirstThenConfirmsTheFingerprint) {
  const TestSigner signer{1};
  const ShopSetup setup{1, uuidFilledWith(5), "Corner Shop", signer.publicKey()};
  EXPECT_EQ(setup.trustedSite(signer.fingerprint()), signer.trust(uuidFilledWith(5)));
  EXPECT_TOVEL_ERROR(setup.trustedSite(TestSigner(2).fingerprint()), TovelError::untrustedSite);
  auto unnamed = setup;
  unnamed.name = "";
  EXPECT_TOVEL_ERROR(unnamed.trustedSite(TestSigner(2).fingerprint()), TovelError::invalidConfiguration);
}

TEST(ShopSetup, JsonFormRoundTripsWithoutChecks) {
  const TestSigner signer{1};
  const ShopSetup setup{7, uuidFilledWith(5), "", signer.publicKey()};
  const auto json = setup.toJson();
  EXPECT_EQ(json["signingKey"], signer.publicKey().base64());
  EXPECT_EQ(ShopSetup::fromJson(json), setup);
  auto noKey = json;
  noKey.erase("signingKey");
  EXPECT_THROW(ShopSetup::fromJson(noKey), DecodingError);
}

}  // namespace
}  // namespace tovel
