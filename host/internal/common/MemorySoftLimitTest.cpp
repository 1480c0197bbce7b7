#include "host/internal/common/MemorySoftLimit.h"

#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace engine::common {
namespace {

constexpr std::size_t mebibyte = 1 << 20;

// 80 MiB freed in the middle of the heap, in blocks that glibc neither maps one by one
// nor gives back by itself: every other block of 160 MiB stays in use, so no freed
// block joins another or the heap's top.
class FreedHeap {
 public:
  FreedHeap() {
    constexpr std::size_t blockSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < 160 * 16; ++i) {
      blocks.emplace_back(new char[blockSize]);
      std::memset(blocks.back().get(), 1, blockSize);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2) kept_.push_back(std::move(blocks[i]));
  }

 private:
  std::vector<std::unique_ptr<char[]>> kept_;
};

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(MemorySoftLimitTest, FreeMemoryGoesBackOnlyPastTheLimit) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  // What earlier tests left free would otherwise be reused and hide the blocks.
  malloc_trim(0);
  const std::size_t baseline = MemorySoftLimit::residentBytes();
  ASSERT_GT(baseline, 0u);
  FreedHeap freed;
  const std::size_t resident = MemorySoftLimit::residentBytes();
  ASSERT_GT(resident, baseline + 140 * mebibyte) << "the freed blocks should still be resident";

  MemorySoftLimit roomy(resident + 512 * mebibyte);
  EXPECT_FALSE(roomy.enforce().trimmed);
  EXPECT_GT(MemorySoftLimit::residentBytes(), baseline + 140 * mebibyte);

  // What is in use stays; what is free goes.
  MemorySoftLimit tight(baseline + 120 * mebibyte);
  const auto given = tight.enforce();
  EXPECT_TRUE(given.trimmed);
  EXPECT_LT(given.residentAfter, tight.limit());
  EXPECT_LT(MemorySoftLimit::residentBytes(), baseline + 120 * mebibyte);
  // Under the limit now: nothing more to do.
  EXPECT_FALSE(tight.enforce().trimmed);
}

}  // namespace
}  // namespace engine::common
