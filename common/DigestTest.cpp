/*
 * Checks the digest, MAC and key-derivation functions against published test vectors. Inputs are
 * given as text through asBytes, as repeated bytes, or as hexadecimal through the local helper.
 * Results are compared as lower-case hexadecimal, so that a mismatch prints in readable form.
 */
#include "common/Digest.h"

#include <gtest/gtest.h>

#include "common/Hex.h"

namespace halcyra {
namespace {

// value() throws on malformed text, so a mistyped constant fails the test instead of passing as
// empty input.
Bytes hex(std::string_view text) { return decodeLowerHex(text).value(); }

TEST(Digest, Sha256MatchesTheStandardVectors) {
  EXPECT_EQ(sha256LowerHex(asBytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256LowerHex(asBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacSha256MatchesRfc4231) {
  EXPECT_EQ(lowerHex(hmacSha256(Bytes(20, 0x0b), asBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(lowerHex(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, HmacSha1MatchesRfc2202) {
  EXPECT_EQ(lowerHex(hmacSha1(Bytes(20, 0x0b), asBytes("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(lowerHex(hmacSha1(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Digest, HkdfSha256MatchesRfc5869) {
  // 42 bytes is more than one 32-byte SHA-256 block, so the expand step has to produce a second
  // block and keep only its first 10 bytes.
  const auto okm = hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(lowerHex(okm.bytes()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  const auto empty = hkdfSha256(Bytes(22, 0x0b), {}, {}, 42);
  EXPECT_EQ(lowerHex(empty.bytes()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace halcyra
