/*
 * Checks signing and verification against one published vector, then against altered inputs and a
 * freshly generated key. The constants below are shared by the tests; a test that needs a changed
 * value alters its own copy.
 */
#include "common/Ed25519.h"

#include <gtest/gtest.h>

#include "common/Hex.h"

namespace halcyra::ed25519 {
namespace {

Bytes hex(std::string_view text) { return decodeLowerHex(text).value(); }

// RFC 8032 section 7.1, test 2 (one-byte message).
const auto seed = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
// Decoded during static initialisation, so a malformed constant would end the program before any
// test ran.
const auto expectedPublic = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto expectedSignature = hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
const Bytes message{0x72};

TEST(Ed25519, SignsAndVerifiesTheRfcVector) {
  auto key = SigningKey::fromSeed(seed).value();
  const auto publicKey = key.publicKey();
  // publicKey is a std::array and the expected value a Bytes, so it is copied to make the two
  // comparable.
  EXPECT_EQ(Bytes(publicKey.begin(), publicKey.end()), expectedPublic);
  const auto signature = key.sign(message);
  EXPECT_EQ(Bytes(signature.begin(), signature.end()), expectedSignature);
  EXPECT_TRUE(verify(expectedPublic, message, expectedSignature));
}

TEST(Ed25519, RefusesAlteredInputsAndWrongSizes) {
  auto flipped = expectedSignature;
  flipped[10] ^= 1;
  EXPECT_FALSE(verify(expectedPublic, message, flipped));
  EXPECT_FALSE(verify(expectedPublic, Bytes{0x73}, expectedSignature));
  // 63 bytes here and 65 below sit on either side of the required 64.
  EXPECT_FALSE(verify(expectedPublic, message, ByteSpan(expectedSignature).first(63)));
  auto longer = expectedSignature;
  longer.push_back(0);
  EXPECT_FALSE(verify(expectedPublic, message, longer));
  EXPECT_FALSE(verify(ByteSpan(expectedPublic).first(31), message, expectedSignature));
  EXPECT_FALSE(SigningKey::fromSeed(ByteSpan(seed).first(31)).has_value());
}

TEST(Ed25519, GeneratedKeysSignVerifiably) {
  const auto key = SigningKey::generate();
  // The seed is random, so no fixed signature can be expected; only the round trip through verify
  // is checked.
  const auto signature = key.sign(message);
  EXPECT_TRUE(verify(key.publicKey(), message, signature));
}

}  // namespace
}  // namespace halcyra::ed25519
