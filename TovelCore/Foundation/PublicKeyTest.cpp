/*
 * Checks that a key is accepted in exactly one spelling and that its other forms follow from that
 * text. Since equality and hashing compare the text, a second accepted spelling of the same bytes
 * would count as a different key.
 */
#include "TovelCore/Foundation/PublicKey.h"

#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "common/Base64.h"
#include "common/Ed25519.h"

namespace tovel {
namespace {

// Bytes 1..32; fingerprint computed with Python's hashlib.
constexpr const char* keyText = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* keyFingerprint = "ae216c2ef5247a3782c135efa279a3e4cdc61094270f5d2be58c6204b7a612c9";

TEST(PublicKey, KeepsTheCanonicalTextAndItsBytes) {
  const PublicKey key(keyText);
  EXPECT_EQ(key.base64(), keyText);
  halcyra::Bytes expected;
  for (int i = 1; i <= 32; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(key.rawBytes(), expected);
  EXPECT_EQ(key.fingerprint(), keyFingerprint);
  EXPECT_EQ(PublicKey::fromBase64(keyText), key);

  // A generated key differs on each run, so its fingerprint is checked for shape, 64 lower-case
  // hexadecimal digits, and not for a fixed value.
  const auto signing = halcyra::ed25519::SigningKey::generate();
  const auto raw = signing.publicKey();
  const PublicKey generated(halcyra::base64Encode(raw));
  EXPECT_EQ(generated.rawBytes(), halcyra::Bytes(raw.begin(), raw.end()));
  EXPECT_EQ(generated.fingerprint().size(), 64u);
  EXPECT_EQ(generated.fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PublicKey, RefusesEveryTextThatIsNotTheCanonicalFormOf32NonZeroBytes) {
  // 32 bytes are 256 bits: 42 characters of 6 bits, then a 43rd that carries 4 bits and leaves 2
  // unused. Ending in "B" instead of "A" sets one of those unused bits, so a lax decoder would
  // return the same bytes from a second text. The NUL row passes length 45 so that the extra byte
  // is part of the text.
  const struct {
    std::string text;
    const char* why;
  } refused[] = {
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "padding missing"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=", "non-zero leftover bits"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n", "trailing newline"},
      {" AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "leading blank"},
      {"AQIDBAUGBwgJCgsMDQ4P EBESExQVFhcYGRobHB0eHyA=", "inner blank"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA==", "extra padding"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "31 bytes"},
      {"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH", "33 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "all zero"},
      {"________________________________________-_8=", "URL-safe alphabet"},
      {"", "empty"},
      {std::string("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\0", 45), "trailing NUL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_TOVEL_ERROR(PublicKey{c.text}, TovelError::invalidKey);
  }
  // The standard alphabet's "/" has to be accepted, and the final "8" has its two unused bits
  // clear.
  EXPECT_NO_THROW(PublicKey("//////////////////////////////////////////8="));
}

TEST(PublicKey, JsonFormIsTheTextAndReadingValidatesIt) {
  const PublicKey key("//////////////////////////////////////////8=");
  // The text holds 42 slashes, each written as "\/" by the JSON writer. The escape belongs to the
  // JSON text and not to the key.
  std::string escaped;
  for (int i = 0; i < 42; ++i) escaped += "\\/";
  EXPECT_EQ(encodeJson({{"key", key.toJson()}}), "{\"key\":\"" + escaped + "8=\"}");
  EXPECT_EQ(PublicKey::fromJson(nlohmann::json(keyText)), PublicKey(keyText));
  EXPECT_TOVEL_ERROR(PublicKey::fromJson(nlohmann::json("AQI=")), TovelError::invalidKey);
  // A value that is not a string fails before any key check, hence the different error type.
  EXPECT_THROW(PublicKey::fromJson(nlohmann::json(32)), DecodingError);
}

TEST(PublicKey, EqualityAndHashingFollowTheText) {
  // The repeated text collapses into one element, so three keys leave two.
  std::unordered_set<PublicKey> keys{PublicKey(keyText), PublicKey(keyText)};
  keys.insert(PublicKey("//////////////////////////////////////////8="));
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace tovel
