/*
 * Covers character counting, the display name rule and the cleaning of server text, with inputs
 * whose byte, code point and character counts differ. The shared samples below are each one
 * user-perceived character made of several code points, so counting in the wrong unit shows up at
 * once.
 */
#include "TovelCore/Foundation/TextRules.h"

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"

namespace tovel {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string flagDE = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
const std::string thumbsUpMediumSkin = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
const std::string eAcute = "e\xcc\x81";  // e + COMBINING ACUTE ACCENT

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  // Regional indicators pair up from the left, so three of them make one flag and one leftover,
  // which is 2. CR LF is one character, but LF CR is two.
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"Shop", 4},
      {eAcute, 1},
      {"e\xcc\x81\xcc\xa3", 1},                    // two combining marks
      {"\xcc\x81", 1},                             // a lone combining mark
      {flagDE, 1},
      {flagDE + "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2},  // two flags
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab", 2},  // three regional indicators
      {family, 1},
      {thumbsUpMediumSkin, 1},
      {"\xe2\x9d\xa4\xef\xb8\x8f", 1},             // heart + VS16
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 1}, // Hangul jamo L V T
      {"\xed\x95\x9c\xea\xb8\x80", 2},             // two Hangul syllables
      {"\xe6\x97\xa5\xe6\x9c\xac", 2},             // CJK
      {"\r\n", 1},
      {"\n\r", 2},
      {"a\xe2\x80\x8d", 1},                        // ZWJ extends
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

// The limit is not one of bytes: 80 flags take 640 bytes and still pass. Surrounding blanks are
// accepted and do not make a name invalid.
TEST(DisplayNameRule, AcceptsNamesUpToEightyCharacters) {
  for (const std::string& name : {std::string("Corner Shop"), std::string(" Shop "), std::string("Shop\xc2\xa0"),
                                  std::string(80, 'a'), repeat(eAcute, 80), repeat(flagDE, 80), repeat(thumbsUpMediumSkin, 80),
                                  std::string("\xe6\x97\xa5\xe6\x9c\xac")}) {
    EXPECT_NO_THROW(validateDisplayName(name)) << name;
  }
}

TEST(DisplayNameRule, RefusesBlankLongAndControlNames) {
  // Trimming does not excuse a line break: "Shop\n" is refused although a trailing blank is fine.
  // The last row passes its length, 5, so that the NUL is part of the name.
  const std::string refused[] = {
      "",
      "   ",
      "\xc2\xa0\xe2\x80\x83",  // no-break space and em space only
      "\xe2\x80\xa8",          // line separator only
      " \xe2\x80\xa9 ",
      std::string(81, 'a'),
      repeat(eAcute, 81),
      repeat(flagDE, 81),
      "Shop\n",
      "Shop\tTwo",
      "Shop\x7f",
      "\xc2\x85Shop",
      family + " Shop",       // the ZWJ inside is a format character
      "Soft\xc2\xadhyphen",
      "Shop\xff",
      std::string("Shop\0", 5),
  };
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(validateDisplayName(name), TovelError::invalidConfiguration);
  }
}

TEST(CleanServerText, DropsLineBreaksAndControlsAndKeepsTheRest) {
  // Some literals are split because a \x escape takes in every hexadecimal digit that follows:
  // "\xa8b" would be read as one escape, so the letter starts a new literal. Removed line breaks
  // leave no blank behind, which is why "Line one" and "Line two" run together. The limit keeps a
  // character whole: with limit 1 the family sample survives with all its 18 bytes. The row with
  // \xc2\x80 and \xc2\x9f shows that those controls above DEL are kept.
  const struct {
    std::string text;
    std::size_t limit;
    std::string cleaned;
  } cases[] = {
      {"Line one\nLine two", 300, "Line oneLine two"},
      {"a\r\nb\rc", 300, "abc"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d\x0b" "e\x0c" "f", 300, "abcdef"},
      {"tab\there\x01\x1f\x7f!", 300, "tabhere!"},
      {"c1 \xc2\x80\xc2\x9f kept", 300, "c1 \xc2\x80\xc2\x9f kept"},
      {"caf\xc3\xa9 " + family + " " + flagDE, 300, "caf\xc3\xa9 " + family + " " + flagDE},
      {"\xe2\x80\x8bzero width space stays", 300, "\xe2\x80\x8bzero width space stays"},
      {"abcdef", 3, "abc"},
      {"\n\n\nabc", 2, "ab"},
      {family + "x", 1, family},
      {eAcute + "x", 1, eAcute},
      {"abc", 0, ""},
      {"", 80, ""},
      {"a\xff" "b", 300, "a\xef\xbf\xbd" "b"},
      {repeat("x", 400), 300, repeat("x", 300)},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanServerText(c.text, c.limit), c.cleaned) << c.text;
}

}  // namespace
}  // namespace tovel
