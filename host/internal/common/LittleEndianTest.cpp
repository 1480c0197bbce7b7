/*
 * Checks load32 and store32 against one value whose four bytes all differ, so a swapped order
 * cannot pass.
 */
#include "host/internal/common/LittleEndian.h"

#include <array>

#include <gtest/gtest.h>

namespace engine::common::littleEndian {
namespace {

TEST(LittleEndian, LeastSignificantByteFirst) {
  const std::array<std::uint8_t, 4> bytes{0x04, 0x03, 0x02, 0xf1};
  EXPECT_EQ(load32(bytes.data()), 0xf1020304u);
  // The store goes to offset 1, unaligned; the 0xaa at either end shows any write outside its four
  // bytes.
  std::array<std::uint8_t, 6> out{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  store32(out.data() + 1, 0xf1020304u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0xaa, 0x04, 0x03, 0x02, 0xf1, 0xaa}));
}

}  // namespace
}  // namespace engine::common::littleEndian
