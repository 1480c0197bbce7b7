/*
 * Checks the frame rule against a table of message types and lengths. Each row becomes its own
 * test, which builds a message of that shape and compares the verdict.
 */
#include "host/cmd/halcyra-tunnel-engine/Frame.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// Writes the type low byte first and fills the rest with ee: type 0x01000004 starts 04 00 00 01.
// The length bound in the loop lets the 3-byte case be built without writing past its end.
halcyra::Bytes message(std::uint32_t type, std::size_t length) {
  halcyra::Bytes out(length, 0xee);
  for (std::size_t i = 0; i < 4 && i < length; ++i) out[i] = static_cast<std::uint8_t>(type >> (8 * i));
  return out;
}

struct Case {
  std::uint32_t type;
  std::size_t length;
  bool framable;
};

class FrameRule : public ::testing::TestWithParam<Case> {};

TEST_P(FrameRule, FollowsTheFixedLengthOfEachType) {
  EXPECT_EQ(isFramableMessage(message(GetParam().type, GetParam().length)), GetParam().framable)
      << "type " << GetParam().type << ", " << GetParam().length << " bytes";
}

// The rows sit on and beside each limit, such as 147, 148 and 149 for type 1.
INSTANTIATE_TEST_SUITE_P(Messages, FrameRule,
                         ::testing::Values(Case{1, 148, true}, Case{1, 147, false}, Case{1, 149, false},
                                           Case{2, 92, true}, Case{2, 93, false}, Case{3, 64, true},
                                           Case{3, 65, false}, Case{4, 31, false}, Case{4, 32, true},
                                           Case{4, 2048, true}, Case{4, 2049, false}, Case{5, 148, false},
                                           Case{0, 32, false},
                                           // The type is four bytes: a non-zero high byte is another type.
                                           Case{0x01000004, 148, false}, Case{4, 3, false}));

}  // namespace
}  // namespace engine
