/*
 * Compares signingInput with byte strings assembled by hand.
 */
#include "common/SigningInput.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(SigningInput, PutsOneZeroByteBetweenThePurposeAndThePayload) {
  // Ends in a zero byte of its own, to show that the payload is copied unchanged.
  const Bytes payload = {'{', '}', 0};
  Bytes expected = toBytes("Halcyra Tovel/v2/shop-setup");
  expected.push_back(0);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(signingInput("shop-setup", payload, 2), expected);
  // With nothing to carry, the slash and the zero byte still stand.
  EXPECT_EQ(signingInput("", {}, 10), (Bytes{'H', 'a', 'l', 'c', 'y', 'r', 'a', ' ', 'T', 'o', 'v', 'e', 'l', '/',
                                            'v', '1', '0', '/', 0}));
}

}  // namespace
}  // namespace halcyra
