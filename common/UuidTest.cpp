/*
 * Checks that parsing takes either letter case but one layout only, and that random identifiers
 * carry their version digit and survive a round trip.
 */
#include "common/Uuid.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(Uuid, ReadsEitherCaseAndWritesBoth) {
  const auto lower = Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  const auto upper = Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->upperText(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(upper->lowerText(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

TEST(Uuid, RefusesOtherForms) {
  // The first five fail on length, with 0, 32, 38, 35 and 37 characters. The last two have the
  // right 36, but an underscore in a dash position and a "g" among the digits.
  for (std::string_view bad : {"", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
                               "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 ",
                               "0f1e2d3c_4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
  const auto a = Uuid::random();
  const auto b = Uuid::random();
  EXPECT_NE(a, b);
  // Character 14 opens the third group, after 8 digits, a dash, 4 digits and a dash.
  EXPECT_EQ(a.lowerText()[14], '4');
  EXPECT_EQ(Uuid::parse(a.upperText()), a);
}

}  // namespace
}  // namespace halcyra
