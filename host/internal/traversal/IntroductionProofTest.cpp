/*
 * Checks the proof in two ways: against values from a separate oracle, and against the same
 * computation run from the other side of the key exchange. A second test feeds in inputs with one
 * defect apiece and expects the single refusal error. The keys are fixed patterns, so runs are
 * repeatable.
 */
#include "host/internal/traversal/IntroductionProof.h"

#include <gtest/gtest.h>

#include "common/Base64.h"
#include "common/Hex.h"
#include "common/X25519.h"
#include "host/internal/common/testing/Oracle.h"

namespace engine::traversal {
namespace {

// Makes a predictable pattern that steps by 7 and wraps at 256: filled(32, 3) begins 3, 10, 17.
halcyra::Bytes filled(std::size_t size, std::uint8_t start) {
  halcyra::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
  return bytes;
}

// Dereferences the result unchecked, so the private key must be one that publicKey accepts; both
// callers pass 32 bytes.
std::string publicKeyText(const halcyra::Bytes& privateKey) { return halcyra::base64Encode(*halcyra::x25519::publicKey(privateKey)); }

const auto devicePrivate = filled(32, 3);
const auto hostPrivate = filled(32, 90);

TEST(IntroductionProof, EqualsTheOracleAndTheHostsOwnComputation) {
  // Besides ordinary text, the cases cover two empty inputs and the largest accepted sizes, 24576
  // and 16384 bytes. The refusal test goes one byte beyond both.
  const struct {
    halcyra::Bytes payload;
    halcyra::Bytes bound;
  } cases[] = {
      {halcyra::toBytes(R"({"version":2})"), halcyra::toBytes(R"({"version":1,"side":"client"})")},
      {{}, {}},
      {filled(24576, 1), filled(16384, 2)},
      {halcyra::toBytes("challenge"), halcyra::toBytes("Halcyra Tovel HTTPS relay/v4/device-proof")},
  };
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& c : cases) {
    // Operations are queued in case order, because the oracle's answers are matched to the cases
    // by index below.
    ops.push_back({{"op", "proof"},
                   {"private", halcyra::lowerHex(devicePrivate)},
                   {"peer", publicKeyText(hostPrivate)},
                   {"payload", halcyra::base64Encode(c.payload)},
                   {"bound", halcyra::base64Encode(c.bound)}});
  }
  const auto expected = engine::testing::runOracle({{"ops", ops}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto proof = IntroductionProof(devicePrivate, publicKeyText(hostPrivate), cases[i].payload, {}, cases[i].bound);
    ASSERT_TRUE(proof.ok()) << i;
    EXPECT_EQ(halcyra::base64Encode(*proof), expected[i].get<std::string>()) << i;
    // The host derives the same key from its side of the exchange.
    const auto fromHost = IntroductionProof(hostPrivate, publicKeyText(devicePrivate), cases[i].payload,
                                            halcyra::Bytes(64, 9), cases[i].bound);
    ASSERT_TRUE(fromHost.ok());
    // The device side passed an empty signature and the host side 64 bytes of 9, so equality also
    // shows that the signature does not affect the proof.
    EXPECT_EQ(*fromHost, *proof) << i;
  }
}

TEST(IntroductionProof, RefusesBadKeysAndOversizedInput) {
  const auto peer = publicKeyText(hostPrivate);
  const auto small = halcyra::toBytes("x");
  // The last two peer keys decode to 32 bytes and pass the length check, so their refusal has to
  // come from the key exchange itself.
  const struct {
    const char* why;
    halcyra::Bytes privateKey;
    std::string peer;
    halcyra::Bytes payload;
    halcyra::Bytes bound;
  } cases[] = {
      {"private key of 31 bytes", filled(31, 1), peer, small, small},
      {"private key of 33 bytes", filled(33, 1), peer, small, small},
      {"payload of 24577 bytes", devicePrivate, peer, filled(24577, 1), small},
      {"bound of 16385 bytes", devicePrivate, peer, small, filled(16385, 1)},
      {"peer key without padding", devicePrivate, peer.substr(0, peer.size() - 1), small, small},
      {"peer key of 31 bytes", devicePrivate, halcyra::base64Encode(filled(31, 1)), small, small},
      {"all-zero peer key", devicePrivate, halcyra::base64Encode(halcyra::Bytes(32, 0)), small, small},
      {"peer key of order 8", devicePrivate,
       halcyra::base64Encode(*halcyra::decodeLowerHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")),
       small, small},
  };
  for (const auto& c : cases) {
    const auto proof = IntroductionProof(c.privateKey, c.peer, c.payload, {}, c.bound);
    ASSERT_FALSE(proof.ok()) << c.why;
    EXPECT_EQ(proof.error(), common::errors::shopIntroductionUnavailable) << c.why;
  }
}

}  // namespace
}  // namespace engine::traversal
