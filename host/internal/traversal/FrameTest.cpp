/*
 * Checks the frame format from both sides: which messages may be framed, and which data is
 * accepted as a frame. A parameterised table drives isFramableMessage and unframe with the same
 * message, so the two cannot drift apart. Separate tests fix the exact magic bytes, the refusal of
 * a damaged or partial magic, and the one endpoint that introduced connections use.
 */
#include "host/internal/traversal/Frame.h"

#include <gtest/gtest.h>

#include "host/internal/traversal/testing/WireGuardMessages.h"

namespace engine::traversal {
namespace {

using testing::wireGuardMessage;

struct FrameCase {
  std::uint32_t type;
  std::size_t length;
  bool framable;
};

class FrameRule : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameRule, FollowsTheFixedLengthOfEachType) {
  const auto bare = wireGuardMessage(GetParam().type, GetParam().length);
  EXPECT_EQ(isFramableMessage(bare), GetParam().framable)
      << "type " << GetParam().type << ", " << GetParam().length << " bytes";
  // The same rule read from the frame's side, on its total length.
  const auto framed = frame(bare);
  const auto carried = unframe(framed);
  ASSERT_EQ(carried.has_value(), GetParam().framable);
  if (carried) {
    EXPECT_EQ(halcyra::Bytes(carried->begin(), carried->end()), bare);
  }
}

// Types of fixed length are tried at that length and beside it. Type 4 is tried at both ends of
// its range, 32 and 2048, and one byte outside each. The last entry has three bytes, too few to
// hold a type.
INSTANTIATE_TEST_SUITE_P(Messages, FrameRule,
                         ::testing::Values(FrameCase{1, 148, true}, FrameCase{1, 147, false},
                                           FrameCase{1, 149, false}, FrameCase{2, 92, true},
                                           FrameCase{2, 93, false}, FrameCase{3, 64, true},
                                           FrameCase{3, 65, false}, FrameCase{4, 31, false},
                                           FrameCase{4, 32, true}, FrameCase{4, 2048, true},
                                           FrameCase{4, 2049, false}, FrameCase{5, 148, false},
                                           FrameCase{0, 32, false},
                                           // The type is four bytes: a non-zero high byte is another type.
                                           FrameCase{0x01000004, 148, false}, FrameCase{4, 3, false}));

TEST(Frame, ADataMessageOf32BytesBecomesA36ByteFrameBehindTheMagic) {
  const auto framed = frame(wireGuardMessage(4, 32));
  ASSERT_EQ(framed.size(), 36u);
  EXPECT_EQ(halcyra::Bytes(framed.begin(), framed.begin() + 4), (halcyra::Bytes{'Z', 'Q', 'W', 0x01}));
}

TEST(Frame, DataWithoutTheWholeMagicIsNoFrame) {
  auto framed = frame(wireGuardMessage(1, 148));
  for (std::size_t i = 0; i < 4; ++i) {
    auto damaged = framed;
    // Flipping 0x20 turns 'Z' into 'z', so the magic is case-sensitive, and 0x01 ^ 0x03 gives
    // 0x02. One wrong byte is enough for a refusal.
    damaged[i] ^= (i == 3 ? 0x03 : 0x20);  // the fourth byte becomes 0x02
    EXPECT_FALSE(unframe(damaged)) << "magic byte " << i;
  }
  EXPECT_FALSE(unframe(halcyra::Bytes{'Z', 'Q', 'W'}));
  // The magic is complete here, but the message behind it is empty and so shorter than the four
  // type bytes.
  EXPECT_FALSE(unframe(halcyra::Bytes{'Z', 'Q', 'W', 0x01}));
  EXPECT_FALSE(unframe(halcyra::Bytes{}));
}

TEST(Frame, TheFixedEndpointIs198_18_0_1Port1) {
  const auto endpoint = introductionEndpoint();
  std::array<std::uint8_t, wireguard::Endpoint::maxBytes> buffer{};
  const auto bytes = endpoint.dstToBytes(buffer);
  EXPECT_EQ(halcyra::Bytes(bytes.begin(), bytes.end()), (halcyra::Bytes{0xc6, 0x12, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(endpoint.dstToString(), "198.18.0.1:1");
  const auto address = endpoint.dstIP();
  EXPECT_EQ(halcyra::Bytes(address.begin(), address.end()), (halcyra::Bytes{198, 18, 0, 1}));
  // Clearing the source must leave the destination as it was.
  auto cleared = endpoint;
  cleared.clearSrc();
  EXPECT_EQ(cleared.dstToString(), "198.18.0.1:1");
}

}  // namespace
}  // namespace engine::traversal
