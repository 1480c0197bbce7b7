/*
 * Checks the encoder, both decoders and the digit test, mostly with texts that break one rule.
 */
#include "common/Hex.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(Hex, WritesLowerCaseAndReadsOnlyLowerCase) {
  const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lowerHex(bytes), "000fa5ff");
  EXPECT_EQ(decodeLowerHex("000fa5ff"), bytes);
  EXPECT_EQ(decodeLowerHex(""), Bytes{});
  // " 00" and "00 " already fail on their odd length; "0x00" has an even length, so there it is
  // the x that is refused.
  for (std::string_view bad : {"0", "0F", "A5", "0g", " 00", "00 ", "0x00"}) {
    EXPECT_FALSE(decodeLowerHex(bad).has_value()) << bad;
  }
  EXPECT_TRUE(isLowerHex("0123456789abcdef"));
  EXPECT_EQ(decodeHex("000FA5ff"), bytes);
  for (std::string_view bad : {"0", "0g", "G0", " 00", "0x00"}) {
    EXPECT_FALSE(decodeHex(bad).has_value()) << bad;
  }
  EXPECT_FALSE(isLowerHex("abcdeF"));
}

}  // namespace
}  // namespace halcyra
