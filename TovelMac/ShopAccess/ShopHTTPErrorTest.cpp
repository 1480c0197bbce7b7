/*
 * Checks the text and code of the three errors, and that a refusal turned into a connection error
 * code becomes a plain "other" with 0.
 */
#include "TovelMac/ShopAccess/ShopHTTPError.h"

#include <gtest/gtest.h>

#include "TovelCore/Foundation/ConnectionErrorCode.h"

namespace tovel {
namespace {

TEST(ShopHTTPError, EachCaseHasItsTextAndItsPositionAsCode) {
  const auto refused = ShopHTTPError::rejected("Wrong password.");
  EXPECT_STREQ(refused.what(), "Wrong password.");
  EXPECT_EQ(refused.message(), "Wrong password.");
  // The codes 0, 1 and 2 checked here follow the order of the enumerators, so moving one breaks
  // this test.
  EXPECT_EQ(refused.code(), 0);
  EXPECT_STREQ(ShopHTTPError::unavailable().what(), "This shop is unavailable. Check its connection and try again.");
  EXPECT_EQ(ShopHTTPError::unavailable().code(), 1);
  EXPECT_STREQ(ShopHTTPError::invalidResponse().what(), "This shop returned an unexpected response.");
  EXPECT_EQ(ShopHTTPError::invalidResponse().code(), 2);
  // Not a domain reports keep: a refusal's text never reaches a report.
  EXPECT_EQ(ConnectionErrorCode::from(refused), (ConnectionErrorCode{"other", 0}));
}

}  // namespace
}  // namespace tovel
