/*
 * Checks key derivation and secret agreement against one published exchange, then the inputs for
 * which both functions must return nothing. The vectors are file-level constants, decoded before
 * the tests run and shared by both of them.
 */
#include "common/X25519.h"

#include <gtest/gtest.h>

#include "common/Hex.h"

namespace halcyra::x25519 {
namespace {

// Dereferences the decoded value without a check, so it is fit only for literals known to be valid
// lowercase hex.
Bytes hex(std::string_view text) { return *decodeLowerHex(text); }

// RFC 7748 section 6.1.
const auto alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const auto bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const auto bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

TEST(X25519, MatchesTheRfcVectors) {
  auto a = publicKey(alicePrivate);
  ASSERT_TRUE(a);
  EXPECT_EQ(Bytes(a->begin(), a->end()), alicePublic);
  auto b = publicKey(bobPrivate);
  ASSERT_TRUE(b);
  EXPECT_EQ(Bytes(b->begin(), b->end()), bobPublic);

  // Each side combines its own private key with the other's public key. Matching one result with
  // the vector and the two results with each other proves both.
  auto fromAlice = sharedSecret(alicePrivate, bobPublic);
  auto fromBob = sharedSecret(bobPrivate, alicePublic);
  ASSERT_TRUE(fromAlice && fromBob);
  EXPECT_EQ(Bytes(fromAlice->bytes().begin(), fromAlice->bytes().end()), shared);
  EXPECT_TRUE(*fromAlice == *fromBob);
}

TEST(X25519, RefusesWrongSizesAndLowOrderPeers) {
  // 31 and 33 are one byte either side of the 32-byte key.
  EXPECT_FALSE(publicKey(Bytes(31)));
  EXPECT_FALSE(publicKey(Bytes(33)));
  EXPECT_FALSE(sharedSecret(Bytes(31), bobPublic));
  EXPECT_FALSE(sharedSecret(alicePrivate, Bytes(33)));
  // The all-zero point and the point of order 8 give an all-zero result.
  EXPECT_FALSE(sharedSecret(alicePrivate, Bytes(32, 0)));
  EXPECT_FALSE(sharedSecret(alicePrivate, hex("e0e6f96c85db249d9f3abe1e0ab5503646639fc15e486abbdafef1641553875e")));
}

}  // namespace
}  // namespace halcyra::x25519
