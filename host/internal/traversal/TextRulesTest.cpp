/*
 * Pins down which texts the three checks accept. Each test takes a valid sample first and then a
 * table of texts to refuse, and prints the text that was wrongly accepted.
 */
#include "host/internal/traversal/TextRules.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::traversal {
namespace {

TEST(LowerUUID, AcceptsOnlyTheLowerCaseHyphenatedForm) {
  EXPECT_TRUE(isLowerUUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // The upper-case text, the one with an underscore and the one with a g have the right 36
  // characters and fail in the loop; the others fail on length.
  for (std::string_view text :
       {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c4b5a697887960a5b4c3d2e1f0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f}", "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0",
        "0g1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", ""}) {
    EXPECT_FALSE(isLowerUUID(text)) << text;
  }
}

TEST(ValidKey, AcceptsOnlyCanonicalPaddedBase64OfThirtyTwoNonZeroBytes) {
  // 43 base64 characters hold 258 bits for the 256 of the key, so the last character has two spare
  // bits, which must be zero.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  EXPECT_TRUE(validKey(key));
  for (std::string_view text : {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",   // no padding
                                "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=",  // unused bits set
                                "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==",  // 31 bytes
                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // all zero
                                "_wIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",  // URL-safe alphabet
                                " AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", ""}) {
    EXPECT_FALSE(validKey(text)) << text;
  }
}

TEST(HexOfBytes, AcceptsEitherLetterCaseOfExactlyThatManyBytes) {
  EXPECT_TRUE(isHexOfBytes("00ff10Ab", 4));
  EXPECT_TRUE(isHexOfBytes("", 0));
  // The last three have the right eight characters, so a test of length alone would let them
  // through.
  for (std::string_view text : {"00ff10a", "00ff10ab00", "00ff10ag", " 0ff10ab", "0x00ff10"}) {
    EXPECT_FALSE(isHexOfBytes(text, 4)) << text;
  }
}

}  // namespace
}  // namespace engine::traversal
