/*
 * Checks that case folding changes A-Z alone, in whole texts and in prefixes.
 */
#include "common/AsciiCase.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(AsciiCase, FoldsOnlyTheAsciiLetters) {
  EXPECT_EQ(asciiLowered("Shop-01.EXAMPLE"), "shop-01.example");
  // The two UTF-8 bytes of each accented letter stay, while the T between them is lowered.
  EXPECT_EQ(asciiLowered("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  // These characters sit directly outside the ranges A-Z and a-z.
  EXPECT_EQ(asciiLowered("@[`{"), "@[`{");
  EXPECT_TRUE(equalIgnoringAsciiCase("Content-Type", "content-type"));
  EXPECT_FALSE(equalIgnoringAsciiCase("Content-Type", "content-typ"));
  EXPECT_FALSE(equalIgnoringAsciiCase("\xc9", "\xe9"));  // Latin-1 É and é are other bytes
  EXPECT_TRUE(startsWithIgnoringAsciiCase("HTTP/1.1 200", "http/"));
  EXPECT_TRUE(startsWithIgnoringAsciiCase("udp", "UDP"));
  EXPECT_FALSE(startsWithIgnoringAsciiCase("htt", "http/"));
}

}  // namespace
}  // namespace halcyra
