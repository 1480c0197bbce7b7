/*
 * Checks that a name table converts both ways by exact match, also at compile time.
 */
#include "common/CaseNames.h"

#include <string>

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// The last value is left out of the table on purpose, to reach the fallback name.
enum class Colour { red, darkGreen, unnamed };

constexpr CaseNames<Colour, 2> names{{{
    {Colour::red, "red"},
    {Colour::darkGreen, "dark-green"},
}}};

TEST(CaseNames, ReadsAndWritesExactNamesOnly) {
  EXPECT_EQ(names.nameOf(Colour::darkGreen), "dark-green");
  EXPECT_EQ(names.valueOf("dark-green"), Colour::darkGreen);
  EXPECT_EQ(names.valueOf("red"), Colour::red);
  // "unknown" is what a missing value prints as, yet it does not read back as a value.
  for (const std::string_view text : {"Red", "red ", "", "unknown", "dark"}) EXPECT_EQ(names.valueOf(text), std::nullopt) << text;
  // The explicit length keeps the NUL in the view, so four characters are compared with three.
  EXPECT_EQ(names.valueOf(std::string_view("red\0", 4)), std::nullopt);
  EXPECT_EQ(names.nameOf(Colour::unnamed), "unknown");
  static_assert(names.valueOf("red") == Colour::red);
}

}  // namespace
}  // namespace halcyra
