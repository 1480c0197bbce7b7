/*
 * Checks sealing and opening against a published vector, then checks that altered input, another
 * key or wrong sizes yield nothing. The vector's constants are shared by the tests, which alter
 * copies of them.
 */
#include "common/AesGcm.h"

#include <gtest/gtest.h>

#include "common/Hex.h"

namespace halcyra::aesgcm {
namespace {

// The text must be valid lower-case hex, as the decoded optional is dereferenced directly.
Bytes hex(std::string_view text) { return *decodeLowerHex(text); }

// Test case 16 of the GCM specification (McGrew and Viega): a 256-bit key, a 96-bit
// nonce and associated data.
const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const auto nonce = hex("cafebabefacedbaddecaf888");
const auto plaintext = hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
    "637b39");
const auto associated = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const auto combined = hex(
    "cafebabefacedbaddecaf888"
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abc"
    "c9f662"
    "76fc6ece0f4e1768cddf8853bb2d551b");

TEST(AesGcm, MatchesTheSpecificationVector) {
  // The nonce is an argument, so sealing is repeatable and the whole output can be compared, tag
  // included.
  EXPECT_EQ(seal(key, nonce, plaintext, associated), combined);
  const auto opened = open(key, combined, associated);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), plaintext);
}

TEST(AesGcm, EveryChangedBitFailsToOpen) {
  // The 88 bytes hold 704 bits. A step of 7 is shorter than a byte, so each byte of nonce,
  // ciphertext and tag is hit at least once, and the position moves: bit 7 is in byte 0, bit 14 is
  // position 6 of byte 1.
  for (std::size_t bit = 0; bit < combined.size() * 8; bit += 7) {
    auto changed = combined;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(open(key, changed, associated)) << "bit " << bit;
  }
  auto otherData = associated;
  otherData.back() ^= 1;
  EXPECT_FALSE(open(key, combined, otherData));
  auto otherKey = key;
  otherKey[0] ^= 1;
  EXPECT_FALSE(open(otherKey, combined, associated));
}

TEST(AesGcm, EmptyTextsAndWrongSizes) {
  const auto sealed = seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed);
  // With no text only the nonce and tag remain: 12 + 16 = 28 bytes.
  EXPECT_EQ(sealed->size(), nonceSize + tagSize);
  const auto opened = open(key, *sealed, {});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // The tag covers the associated data even when there is no text.
  EXPECT_FALSE(open(key, *sealed, hex("00")));

  EXPECT_FALSE(seal(Bytes(31), nonce, plaintext, associated));
  // GCM itself can take a 16-byte nonce; this interface accepts 12 bytes only.
  EXPECT_FALSE(seal(key, Bytes(16), plaintext, associated));
  EXPECT_FALSE(open(Bytes(33), combined, associated));
  // At 27 bytes the input is one short of holding a nonce and a tag.
  EXPECT_FALSE(open(key, Bytes(nonceSize + tagSize - 1), associated));
}

}  // namespace
}  // namespace halcyra::aesgcm
