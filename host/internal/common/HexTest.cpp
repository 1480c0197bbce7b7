/*
 * Checks that decodeHex reads mixed-case digits and refuses odd lengths, blanks, signs and
 * prefixes.
 */
#include "host/internal/common/Hex.h"

#include <gtest/gtest.h>

namespace engine::common {
namespace {

TEST(Hex, DecodesEitherLetterCase) {
  EXPECT_EQ(decodeHex("00aBcD"), (halcyra::Bytes{0x00, 0xab, 0xcd}));
  EXPECT_EQ(decodeHex("ABCDEF"), (halcyra::Bytes{0xab, 0xcd, 0xef}));
  EXPECT_EQ(decodeHex(""), halcyra::Bytes{});
}

TEST(Hex, RefusesAnythingButEvenLengthHexDigits) {
  // "0G" stands beside "0g" because case folding stops at F.
  for (std::string_view text : {"a", "abc", "0g", "0G", " 00", "00 ", "0x00", "+0", "zz"}) {
    EXPECT_FALSE(decodeHex(text)) << text;
  }
}

}  // namespace
}  // namespace engine::common
