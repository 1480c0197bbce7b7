/*
 * Checks both character rules with accepted and refused texts, including bytes outside ASCII.
 */
#include "common/UriText.h"

#include <string>

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(UriText, RegNameCharactersAreUnreservedAndSubDelimitersOnly) {
  for (const char c : std::string_view("azAZ09-._~!$&'()*+,;=")) EXPECT_TRUE(isRegNameCharacter(c)) << c;
  for (const char c : std::string_view("%:/?#[]@ \"<>\\^`{|}\x7f")) EXPECT_FALSE(isRegNameCharacter(c)) << c;
  EXPECT_FALSE(isRegNameCharacter('\0'));
  // 0xc3 starts a two-byte UTF-8 character and is negative where char is signed.
  EXPECT_FALSE(isRegNameCharacter(static_cast<char>(0xc3)));
}

TEST(UriText, DigitsAreAsciiDigitsAndAtLeastOne) {
  EXPECT_TRUE(isDigits("0"));
  EXPECT_TRUE(isDigits("08443"));
  // The last text is an Arabic-Indic digit one in UTF-8.
  for (const std::string_view text : {"", "+1", "-1", " 1", "1 ", "1a", "\xd9\xa1"}) EXPECT_FALSE(isDigits(text)) << text;
  // The explicit length keeps the zero byte in the view; without it the text would be "1" and
  // pass.
  EXPECT_FALSE(isDigits(std::string_view("1\0", 2)));
}

}  // namespace
}  // namespace halcyra
