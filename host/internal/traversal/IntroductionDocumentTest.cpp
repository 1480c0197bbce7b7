/*
 * Tests signature checking and strict decoding of signed documents, with signatures from an
 * outside oracle and from a local test signer. A good document must fill a small record, while
 * documents broken in one way each must all end in the same error. The size limit is met exactly
 * and then passed by one byte, and streaming a document must print a fixed text in place of its
 * content.
 */
#include "host/internal/traversal/IntroductionDocument.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/Base64.h"
#include "host/internal/common/testing/Oracle.h"
#include "host/internal/traversal/testing/ShopSigner.h"

namespace engine::traversal {
namespace {

using engine::testing::ShopSigner;

// A minimal payload record. Strict decoding is measured against its two keys, so "extra" counts as
// undeclared.
struct Sample {
  std::int64_t version = 0;
  std::string text;
  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("text", self.text);
  }
};

constexpr auto refused = common::errors::shopIntroductionUnavailable;
// The escaped slash decodes to "a/b", but the signature covers the bytes as written here,
// backslash included.
const std::string payload = R"({"version":2,"text":"a\/b"})";

TEST(VerifyIntroduction, AcceptsADocumentTheOracleSigned) {
  ShopSigner shop;
  const auto signature = engine::testing::oracle({{"op", "sign"},
                                                  {"seed", shop.seedHex()},
                                                  {"label", "connection-challenge"},
                                                  {"version", 2},
                                                  {"payload", halcyra::base64Encode(halcyra::asBytes(payload))}});
  IntroductionDocument document{halcyra::toBytes(payload), *halcyra::base64Decode(signature.get<std::string>())};
  Sample sample;
  ASSERT_TRUE(VerifyIntroduction(document, shop.rootKey(), "connection-challenge", sample).ok());
  EXPECT_EQ(sample.version, 2);
  EXPECT_EQ(sample.text, "a/b");
  // Key, payload and signature are unchanged; the label alone differs, and it is part of what was
  // signed.
  EXPECT_FALSE(VerifyIntroduction(document, shop.rootKey(), "connection-offer", sample).ok());
}

TEST(VerifyIntroduction, RefusesEveryBrokenDocument) {
  ShopSigner shop;
  ShopSigner otherShop(100);
  const std::string label = "shop-setup";
  // The label runs straight into the payload. The signature made over these bytes is genuine, so
  // the refusal shows that the separator counts.
  auto withoutZero = halcyra::toBytes("Halcyra Tovel/v2/" + label + payload);
  auto truncated = shop.sign(label, payload);
  truncated.signature.pop_back();
  auto extended = shop.sign(label, payload);
  extended.signature.push_back(0);
  auto tampered = shop.sign(label, payload);
  // The length stays the same, so the size checks pass and the signature has to catch the change.
  tampered.payload.back() = ' ';
  // The 32-byte key takes 44 base64 characters, the last of them '='; cutting it leaves 43.
  const std::string unpaddedRoot = shop.rootKey().substr(0, shop.rootKey().size() - 1);
  std::string urlRoot = halcyra::base64UrlEncode(*halcyra::base64Decode(shop.rootKey()));

  const struct {
    const char* why;
    IntroductionDocument document;
    std::string root;
  } cases[] = {
      {"another label", shop.sign("remote-setup-admission", payload), shop.rootKey()},
      {"signing version 1", shop.sign(label, payload, 1), shop.rootKey()},
      {"no zero byte after the label", shop.signBytes(withoutZero, payload), shop.rootKey()},
      {"another shop's key", otherShop.sign(label, payload), shop.rootKey()},
      {"63-byte signature", truncated, shop.rootKey()},
      {"65-byte signature", extended, shop.rootKey()},
      {"payload changed after signing", tampered, shop.rootKey()},
      {"root key without padding", shop.sign(label, payload), unpaddedRoot},
      {"root key in URL-safe base64", shop.sign(label, payload), urlRoot},
      {"root key of 31 bytes", shop.sign(label, payload), halcyra::base64Encode(halcyra::Bytes(31, 7))},
      {"repeated key", shop.sign(label, R"({"version":2,"version":2})"), shop.rootKey()},
      {"undeclared key", shop.sign(label, R"({"version":2,"extra":1})"), shop.rootKey()},
      {"trailing data", shop.sign(label, payload + "{}"), shop.rootKey()},
      {"integer as 2.0", shop.sign(label, R"({"version":2.0})"), shop.rootKey()},
  };
  for (const auto& c : cases) {
    Sample sample;
    // The last four rows are correctly signed under the right label, so only the strict decoder
    // can refuse them.
    const auto status = VerifyIntroduction(c.document, c.root, label, sample);
    ASSERT_FALSE(status.ok()) << c.why;
    EXPECT_EQ(status.error(), refused) << c.why;
  }
  // The URL-safe text differs from the standard one for this key, so the case above tests something.
  ASSERT_NE(urlRoot + "=", shop.rootKey());
}

TEST(VerifyIntroduction, RefusesAnOversizedPayloadBeforeTheSignatureAndAcceptsTheLimit) {
  ShopSigner shop;
  // The payload has 27 characters, so 24549 spaces bring it to 24576. JSON allows whitespace after
  // the value, so it still decodes.
  std::string atLimit = payload + std::string(introductionMaximumPayload - payload.size(), ' ');
  Sample sample;
  EXPECT_TRUE(VerifyIntroduction(shop.sign("l", atLimit), shop.rootKey(), "l", sample).ok());
  const auto over = shop.sign("l", atLimit + " ");
  // Calling the signature check directly keeps the decoder out of it: the signature is genuine,
  // and only the 24577th byte can cause the refusal.
  EXPECT_FALSE(verifyIntroductionSignature(over, shop.rootKey(), "l").ok());
}

TEST(IntroductionDocument, DescribesItselfWithoutItsContent) {
  ShopSigner shop;
  std::ostringstream out;
  out << shop.sign("l", payload);
  EXPECT_EQ(out.str(), "<short-lived signed introduction>");
}

}  // namespace
}  // namespace engine::traversal
