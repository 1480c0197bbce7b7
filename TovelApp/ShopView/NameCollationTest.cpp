/*
 * Checks the order of names through sorted lists and single comparisons, under named locales and
 * under a changed process default.
 */
#include "TovelApp/ShopView/NameCollation.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace tovel {
namespace {

// The list is taken by value, so the caller's stays as it was. The stable sort keeps names without
// an order between them in their input order.
std::vector<std::string> sorted(std::vector<std::string> names, const NameCollation& collation) {
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return collation.before(a, b); });
  return names;
}

TEST(NameCollation, SortsByLanguageIgnoringCase) {
  // The accented letters are written as UTF-8 bytes. A hex escape runs on over hex digits, and the
  // p after each one ends it.
  const std::vector<std::string> names = {"Zebra", "beta", "\xc3\x84pfel", "Alpha", "apfel", "\xc3\xa9picerie", "Eis"};
  // Byte order would give Alpha, Eis, Zebra, apfel, beta, Äpfel, épicerie.
  for (const std::string locale : {"en_US", "de_DE", "fr_FR", "en_US_POSIX"}) {
    EXPECT_EQ(sorted(names, NameCollation(locale)),
              (std::vector<std::string>{"Alpha", "apfel", "\xc3\x84pfel", "beta", "Eis", "\xc3\xa9picerie", "Zebra"}))
        << locale;
  }
}

TEST(NameCollation, ThePosixLocaleStillIgnoresCase) {
  const auto saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US_POSIX"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const NameCollation collation;
  // The default is process-wide, so it is put back at once; the collation has read it in its
  // constructor and keeps its own collator.
  icu::Locale::setDefault(saved, status);
  EXPECT_TRUE(collation.before("apfel", "beta"));
  EXPECT_TRUE(collation.before("beta", "Zebra"));
}

TEST(NameCollation, LetterCaseAloneGivesNoOrder) {
  const NameCollation collation("en_US");
  // False in both directions is how a strict order says that two names are equal.
  EXPECT_FALSE(collation.before("north shop", "North Shop"));
  EXPECT_FALSE(collation.before("North Shop", "north shop"));
  EXPECT_TRUE(collation.before("apfel", "\xc3\x84pfel")) << "an accent still counts";
}

TEST(NameCollation, SwedishPutsTheUmlautAfterZ) {
  // The user's language decides: in Swedish Ä is a letter of its own after Z.
  EXPECT_EQ(sorted({"\xc3\x84pple", "Zebra", "apple"}, NameCollation("sv_SE")),
            (std::vector<std::string>{"apple", "Zebra", "\xc3\x84pple"}));
}

}  // namespace
}  // namespace tovel
