/*
 * Checks both hex helpers against fixed values: a digest's pieces with their padding and order,
 * and texts that do or do not hold a foreign byte.
 */
#include "TovelCore/Foundation/HexText.h"

#include <numeric>

#include <gtest/gtest.h>

#include "common/Digest.h"

namespace tovel {
namespace {

TEST(HexText, DigestBytesAreTwoLowerCaseDigitsEach) {
  const auto digest = halcyra::sha256(halcyra::asBytes("abc"));
  const auto pieces = lowercaseHexBytes(digest);
  ASSERT_EQ(pieces.size(), 32u);
  // This is the well-known SHA-256 value of "abc"; joining the pieces shows that their order
  // follows the bytes.
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(pieces[4], "8f");
  EXPECT_EQ(pieces[5], "01");  // leading zero kept
  EXPECT_EQ(lowercaseHexBytes(halcyra::Bytes{0x0a, 0xf0}), (std::vector<std::string>{"0a", "f0"}));
}

TEST(HexText, NonLowerHexIsFoundByItsFirstForeignByte) {
  for (const char* text : {"", "0", "0123456789abcdef", "ffff"}) EXPECT_FALSE(containsNonLowerHex(text)) << text;
  // Upper case counts as foreign, as do blanks, a trailing newline and the non-ASCII bytes of a
  // UTF-8 letter.
  for (const char* text : {"A", "abcdeF", "0x00", "g", " ", "ab cd", "caf\xc3\xa9", "ab\n"}) {
    EXPECT_TRUE(containsNonLowerHex(text)) << text;
  }
  // The explicit length keeps the NUL in the view; built from a plain C string it would read as
  // "ab" and pass.
  EXPECT_TRUE(containsNonLowerHex(std::string_view("ab\0", 3)));
}

}  // namespace
}  // namespace tovel
