#include "host/internal/common/MemorySoftLimit.h"

#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "host/internal/common/testing/WindowProcessMemory.h"

namespace engine::common {
namespace {

using testing::residentBytes;

constexpr std::size_t mebibyte = 1 << 20;
constexpr std::size_t limitBytes = 128 * mebibyte;

// An allocator whose figures the test sets, and that counts the trims asked of it.
class ScriptedAllocator final : public Allocator {
 public:
  Usage usage() override { return now; }
  void trim() override { ++trims; }
  Usage now;
  int trims = 0;
};

// One check: what the allocator holds then (MiB, fractions allowed), and whether the
// check should give free memory back.
struct Tick {
  double inUse;
  double free;
  bool trims;
};
struct ScriptCase {
  const char* name;
  std::vector<Tick> ticks;
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class MemorySoftLimitScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MemorySoftLimitScriptTest, TrimsOnlyPastTheLimitAndOnlyForMemoryThatCameFree) {
  const auto allocator = std::make_shared<ScriptedAllocator>();
  MemorySoftLimit limit(limitBytes, allocator);
  int expectedTrims = 0;
  for (std::size_t i = 0; i < GetParam().ticks.size(); ++i) {
    const Tick& tick = GetParam().ticks[i];
    allocator->now = {static_cast<std::size_t>(tick.inUse * mebibyte), static_cast<std::size_t>(tick.free * mebibyte)};
    const auto check = limit.enforce();
    EXPECT_EQ(check.trimmed, tick.trims) << "tick " << i;
    EXPECT_EQ(check.usage.inUse, allocator->now.inUse);
    expectedTrims += tick.trims ? 1 : 0;
  }
  EXPECT_EQ(allocator->trims, expectedTrims);
  EXPECT_EQ(limit.counts().checks, GetParam().ticks.size());
  EXPECT_EQ(limit.counts().trims, static_cast<std::uint64_t>(expectedTrims));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, MemorySoftLimitScriptTest,
    ::testing::Values(
        // However much is free or resident, nothing is given back under the limit.
        ScriptCase{"BelowTheLimitNever", {{20, 0, false}, {20, 90, false}, {128, 300, false}, {100, 500, false}}},
        // Past it: what is free at the crossing, then each MiB more, but not the same again.
        ScriptCase{"PastTheLimitOncePerMebibyteThatCameFree",
                   {{129, 0.5, false}, {130, 5, true}, {130, 5, false}, {130, 5.5, false}, {131, 6, true},
                    {131, 6, false}}},
        // Free memory taken back into use and freed again is new.
        ScriptCase{"ReusedAndFreedAgain", {{200, 40, true}, {200, 40, false}, {220, 10, false}, {200, 40, true}}},
        // The check that finds memory back under the limit gives back what came free,
        // and ends it: then under the limit the allocator is left alone again.
        ScriptCase{"BackUnderTheLimit",
                   {{200, 1, true}, {10, 191, true}, {10, 191, false}, {10, 250, false}}},
        ScriptCase{"BackUnderWithNothingNewFree", {{200, 1, true}, {10, 1.5, false}, {10, 50, false}}},
        // A later crossing starts again from what was given back last.
        ScriptCase{"CrossingAgain",
                   {{200, 10, true}, {10, 10, false}, {200, 10, false}, {200, 12, true}, {100, 30, true}}}),
    [](const auto& param) { return std::string(param.param.name); });

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// 200 MiB in blocks that glibc neither maps one by one nor gives back by itself once
// freed: a small block stays in use after each, so that no freed block joins another
// or the top of the heap.
class PinnedBlocks {
 public:
  PinnedBlocks() {
    constexpr std::size_t blockSize = 64 * 1024;
    for (std::size_t i = 0; i < 200 * 16; ++i) {
      blocks_.emplace_back(new char[blockSize]);
      std::memset(blocks_.back().get(), 1, blockSize);
      pins_.emplace_back(new char[64]);
    }
  }
  void freeBlocks() { blocks_.clear(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> pins_;
};

// The real allocator: a process that allocates 200 MiB and frees it is back under the
// limit at the next tick, which gives the freed memory back to the system; a limit
// that was never crossed leaves it with the allocator.
TEST(MemorySoftLimitTest, MemoryFreedPastTheLimitGoesBackToTheSystem) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  struct Case {
    std::size_t limit;
    bool givesBack;
  };
  for (const Case& c : {Case{limitBytes, true}, Case{1024 * mebibyte, false}}) {
    SCOPED_TRACE(c.limit / mebibyte);
    // What earlier tests left free would otherwise be reused and hide the blocks.
    malloc_trim(0);
    MemorySoftLimit limit(c.limit);
    ASSERT_FALSE(limit.enforce().trimmed);
    PinnedBlocks blocks;
    const auto holding = limit.enforce();
    EXPECT_GT(holding.usage.inUse, limitBytes);
    blocks.freeBlocks();
    const std::size_t residentFreed = residentBytes();

    const auto freed = limit.enforce();
    EXPECT_LT(freed.usage.inUse, limitBytes);
    EXPECT_EQ(freed.trimmed, c.givesBack);
    if (c.givesBack) {
      EXPECT_LT(residentBytes(), residentFreed - 150 * mebibyte);
    } else {
      EXPECT_GT(residentBytes(), residentFreed - 10 * mebibyte);
    }
    // Nothing more came free: the next tick does nothing.
    EXPECT_FALSE(limit.enforce().trimmed);
  }
}

}  // namespace
}  // namespace engine::common
