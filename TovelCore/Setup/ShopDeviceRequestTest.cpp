#include "TovelCore/Setup/ShopDeviceRequest.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestShop.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::TestShop;
using testsupport::uuidFilledWith;

TEST(ShopDeviceRequest, TakesTheRegistrationsDeviceAndAValidName) {
  const TestShop shop;
  const auto registration = ShopRegistration::make(shop.envelope(), shop.signer.fingerprint(), uuidFilledWith(0xd1),
                                                   keyFilledWith(0xd2), 0);
  const auto request = ShopDeviceRequest::make(registration, "Till 2");
  EXPECT_EQ(request, (ShopDeviceRequest{2, shop.siteID, uuidFilledWith(0xd1), keyFilledWith(0xd2), "Till 2"}));
  EXPECT_EQ(ShopDeviceRequest::fromJson(request.toJson()), request);

  for (const std::string& name : {std::string(81, 'n'), std::string("   "), std::string("Till\t2"), std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(ShopDeviceRequest::make(registration, name), TovelError::invalidConfiguration);
  }
  EXPECT_NO_THROW(ShopDeviceRequest::make(registration, std::string(80, 'n')));
}

}  // namespace
}  // namespace tovel
