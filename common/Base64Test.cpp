/*
 * Checks both Base64 forms against known texts, refuses each listed text that the encoder would
 * not write, and runs round trips over a range of lengths.
 */
#include "common/Base64.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// One plain text with its padded standard form and its unpadded URL-safe form.
struct Vector {
  std::string plain;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific symbols.
const Vector vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xfe", "+//+", "-__-"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const auto& v : vectors) {
    EXPECT_EQ(base64Encode(asBytes(v.plain)), v.standard);
    EXPECT_EQ(base64UrlEncode(asBytes(v.plain)), v.url);
    EXPECT_EQ(base64Decode(v.standard), toBytes(v.plain)) << v.standard;
    EXPECT_EQ(base64UrlDecode(v.url), toBytes(v.plain)) << v.url;
  }
}

TEST(Base64, RefusesEveryNonCanonicalStandardText) {
  // Among these, "Zh==" and "Zm9=" have correct padding but non-zero spare bits. "====" loses two
  // signs as padding and fails on the other two.
  for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v====", "====",
                                "Z===", "Zg==Zg==", "-__-", "Zm9v=", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

TEST(Base64, RefusesEveryNonCanonicalUrlText) {
  // "Z" is a lone symbol, and "Zg==" is refused for padding that the standard form requires.
  for (std::string_view text : {"Zg==", "Zh", "Z", "+//+", "Zm9v\n", "Zm9vYmF="}) {
    EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthUpToSixtyFour) {
  Bytes bytes;
  for (int n = 0; n <= 64; ++n) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
    // The byte is added after the checks, so round n tests exactly n bytes, starting with none.
    // The odd factor keeps the values distinct.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace halcyra
