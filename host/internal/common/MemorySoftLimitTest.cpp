#include "host/internal/common/MemorySoftLimit.h"

#include <malloc.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/SanitizerBuild.h"
#include "host/internal/common/testing/WindowProcessMemory.h"

namespace engine::common {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1 << 20;
constexpr std::size_t limitBytes = 128 * mebibyte;

std::size_t mebibytes(double figure) { return static_cast<std::size_t>(figure * mebibyte); }
double inMebibytes(std::size_t bytes) { return static_cast<double>(bytes) / mebibyte; }

// An allocator whose figures the test sets. A walk and a trim take the time the test
// gives them on the test's clock; a trim leaves 2 MiB resident beyond what is in use:
// the pages of blocks partly in use and the libraries, which no trim gives back.
class ScriptedAllocator final : public Allocator {
 public:
  std::size_t anonymousResident() override { return residentNow; }
  Usage usage() override {
    ++walks;
    now += walkCost;
    return usageNow;
  }
  void trim() override {
    ++trims;
    now += trimCost;
    residentNow = usageNow.inUse() + mebibytes(2);
  }
  std::size_t residentNow = 0;
  Usage usageNow;
  MemorySoftLimit::Clock::time_point now;
  MemorySoftLimit::Clock::duration walkCost{};
  MemorySoftLimit::Clock::duration trimCost{};
  int walks = 0;
  int trims = 0;
};

enum class Outcome { residentOnly, walk, trim };

// One tick of the engine's timer, 100 ms after the one before: the process's figures
// then (MiB; resident: anonymous), and what the check should do.
struct Tick {
  double resident;
  double held;
  double inUse;
  Outcome outcome;
};
struct ScriptCase {
  const char* name;
  std::vector<Tick> ticks;
  std::chrono::milliseconds trimCost{0};
  std::chrono::milliseconds walkCost{0};
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class MemorySoftLimitScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MemorySoftLimitScriptTest, WalksOnlyPastTheResidentLimitAndTrimsWhatCameFreeAtTheirOwnPace) {
  const auto allocator = std::make_shared<ScriptedAllocator>();
  allocator->trimCost = GetParam().trimCost;
  allocator->walkCost = GetParam().walkCost;
  // The scripted walks and trims cost what they take: the test's clock for both.
  MemorySoftLimit limit(limitBytes, allocator,
                        {[&] { return allocator->now; }, [&] { return allocator->now.time_since_epoch(); }});
  const MemorySoftLimit::Clock::time_point start{};
  int walks = 0, trims = 0;
  for (std::size_t i = 0; i < GetParam().ticks.size(); ++i) {
    const Tick& tick = GetParam().ticks[i];
    allocator->now = start + i * 100ms;
    allocator->residentNow = mebibytes(tick.resident);
    allocator->usageNow = {mebibytes(tick.held), mebibytes(tick.held) - mebibytes(tick.inUse)};
    const auto check = limit.enforce();
    walks += tick.outcome != Outcome::residentOnly ? 1 : 0;
    trims += tick.outcome == Outcome::trim ? 1 : 0;
    EXPECT_EQ(check.resident, mebibytes(tick.resident)) << "tick " << i;
    EXPECT_EQ(check.usage.has_value(), tick.outcome != Outcome::residentOnly) << "tick " << i;
    EXPECT_EQ(check.trimmed, tick.outcome == Outcome::trim) << "tick " << i;
    EXPECT_EQ(allocator->walks, walks) << "tick " << i;
  }
  EXPECT_EQ(allocator->trims, trims);
  EXPECT_EQ(limit.counts().checks, GetParam().ticks.size());
  EXPECT_EQ(limit.counts().walks, static_cast<std::uint64_t>(walks));
  EXPECT_EQ(limit.counts().trims, static_cast<std::uint64_t>(trims));
}

constexpr Outcome residentOnly = Outcome::residentOnly;
constexpr Outcome walk = Outcome::walk;
constexpr Outcome trim = Outcome::trim;

INSTANTIATE_TEST_SUITE_P(
    Scripts, MemorySoftLimitScriptTest,
    ::testing::Values(
        // At or under the limit the allocator is not even read, whatever it holds: the
        // last shows a heap whose freed pages went back, resident far below what it holds.
        ScriptCase{"AtOrUnderTheResidentLimitNothingIsWalked",
                   {{20, 20, 15, residentOnly}, {128, 300, 100, residentOnly}, {100, 144, 80, residentOnly}}},
        // Resident past the limit with the allocator holding less.
        ScriptCase{"ResidentPastTheLimitWithLessHeldIsLeftAlone",
                   {{255, 124, 117, walk}, {248, 127.9, 126, walk}, {255, 128, 110, walk}}},
        // The first walk has no trim before it to tell what came free since: it only
        // records where the process stands, however much is resident and not in use.
        ScriptCase{"TheFirstWalkOnlyRecords",
                   {{300, 300, 250, walk}, {300, 300, 250, walk}, {300.5, 300, 250, walk}, {301, 300, 250, trim}}},
        // A burst of 300 MiB freed between two checks goes back at the next; then the
        // resident size is back under the limit, though the heap's extent is not.
        ScriptCase{"FreedBetweenTwoChecks",
                   {{20, 20, 15, residentOnly},
                    {310, 310, 305, walk},
                    {307, 310, 305, walk},
                    {307, 310, 5, trim},
                    {7, 310, 5, residentOnly}}},
        // The same burst again takes the same free blocks back into use and frees them
        // between two checks: the allocator's free figure is as it was after the last
        // trim, but 300 MiB more is resident.
        ScriptCase{"TheSameBurstAgain",
                   {{310, 310, 305, walk}, {307, 310, 5, trim}, {7, 310, 5, residentOnly}, {307, 310, 5, trim}}},
        // A check that lands while the burst is being freed gives back what is free so
        // far. When that brings the process under the limit, the rest is left to the
        // allocator; when not, the rest goes at the next check.
        ScriptCase{"ACheckDuringTheFreeThatEndsUnderTheLimit",
                   {{310, 310, 305, walk}, {307, 310, 124, trim}, {126, 310, 5, residentOnly}}},
        ScriptCase{"ACheckDuringTheFreeStillPastTheLimit",
                   {{310, 310, 305, walk}, {307, 310, 126, trim}, {128.5, 310, 5, trim}, {7, 310, 5, residentOnly}}},
        // Less than 1 MiB more idle than just after the last trim is not worth one.
        ScriptCase{"LessThanAMebibyteIsNotWorthATrim",
                   {{200, 200, 190, walk},
                    {200, 200, 180, trim},
                    {182.5, 200, 180, walk},
                    {182.9, 200, 180, walk},
                    {183, 200, 180, trim}}},
        // The mark follows a check that finds less idle than after the trim.
        ScriptCase{"LessIdleThanAfterTheTrimLowersTheMark",
                   {{300, 300, 290, walk}, {300, 300, 250, trim}, {251, 300, 250, walk}, {252, 300, 250, trim}}},
        // Once the allocator holds less than the limit, nothing goes back.
        ScriptCase{"HeldBackUnderTheLimit",
                   {{200, 200, 190, walk}, {200, 200, 180, trim}, {150, 120, 110, walk}, {150, 128, 100, walk}}},
        // A trim of 30 ms: no walk again until 300 ms after it ended, while 1 MiB a tick
        // comes free: 30 ms of trims in every 400 ms.
        ScriptCase{"PacedByTheTrimsOwnCost",
                   {{300, 300, 290, walk},
                    {300, 300, 250, trim},
                    {253, 300, 250, residentOnly},
                    {254, 300, 250, residentOnly},
                    {255, 300, 250, residentOnly},
                    {256, 300, 250, trim},
                    {253, 300, 250, residentOnly}},
                   30ms},
        // A walk of 2 ms (processor time) in a heap of many free blocks, past the limit
        // with nothing to give back: none again until 200 ms after it ended, so walks take
        // 2 ms in every 300.
        ScriptCase{"AWalkIsPacedByItsOwnCost",
                   {{255, 124, 117, walk},
                    {255, 124, 117, residentOnly},
                    {255, 124, 117, residentOnly},
                    {255, 124, 117, walk},
                    {255, 124, 117, residentOnly},
                    {255, 124, 117, residentOnly},
                    {255, 124, 117, walk}},
                   0ms,
                   2ms},
        // Memory in use that was never touched is not resident: what comes free shows
        // against the mark all the same.
        ScriptCase{"MemoryInUseThatWasNeverTouched",
                   {{310, 330, 320, walk}, {310, 330, 315, trim}, {317, 330, 315, walk}}},
        // A trim that costs nothing holds none back.
        ScriptCase{"ATrimThatCostsNothingIsNotPaced",
                   {{300, 300, 290, walk}, {300, 300, 250, trim}, {253, 300, 250, trim}, {255, 300, 250, trim}}}),
    [](const auto& param) { return std::string(param.param.name); });

bool underAddressSanitizer() {
#if defined(HALCYRA_ADDRESS_SANITIZER)
  return true;
#else
  return false;
#endif
}

// 300 MiB in 1 KiB blocks, with one more block after them that keeps the freed blocks
// from joining the top of the heap, which glibc would give back by itself. The blocks
// took every free block that fits them, so that one comes from the top.
class Burst {
 public:
  static constexpr std::size_t blockSize = 1024;
  static constexpr std::size_t blockCount = 300 * 1024;

  Burst() {
    blocks_.resize(blockCount);
    refill();
    pin_ = std::make_unique_for_overwrite<char[]>(blockSize);
  }
  // The same blocks again, from the free memory that the last ones left below the pin.
  void refill() {
    for (auto& block : blocks_) {
      block = std::make_unique_for_overwrite<char[]>(blockSize);
      std::memset(block.get(), 1, blockSize);
    }
    freed_ = 0;
  }
  std::size_t inUse() const { return (blockCount - freed_) * blockSize; }
  // Frees blocks in the order they came until no more than `left` bytes of them are in use.
  void freeDownTo(std::size_t left) {
    while (freed_ < blockCount && inUse() > left) blocks_[freed_++].reset();
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::unique_ptr<char[]> pin_;
  std::size_t freed_ = 0;
};

struct Figures {
  std::size_t resident;
  std::size_t anonymous;
  std::size_t held;
};
Figures figuresNow() { return {residentBytes(), anonymousResidentBytes(), processAllocator()->usage().held}; }
std::ostream& operator<<(std::ostream& out, const Figures& figures) {
  return out << "resident " << inMebibytes(figures.resident) << " MiB (anonymous " << inMebibytes(figures.anonymous)
             << "), held " << inMebibytes(figures.held) << " MiB";
}

// What a trim cannot give back of a freed burst: the pages that the blocks around its
// ends share with others.
constexpr std::size_t slack = mebibyte;
// A check while the whole burst is held.
constexpr double whileHeld = 1e9;

struct BurstCase {
  const char* name;
  std::size_t limit;
  // Memory in use in the whole process (MiB) when a check lands while a burst is freed.
  std::vector<double> checksDuringTheFree;
  int bursts = 1;
};
void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

class MemorySoftLimitBurstTest : public ::testing::TestWithParam<BurstCase> {};

// The real allocator in a process whose libraries are resident at 16 MiB, on ticks of
// clocks that a trim does not move: within three ticks of a burst's end, whatever ticks
// landed while it was freed after one that saw it held, the process's anonymous resident
// size is under the limit again; under a limit it never crossed it keeps what it freed.
TEST_P(MemorySoftLimitBurstTest, AFreedBurstGoesBackWithinThreeTicks) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  const BurstCase& c = GetParam();
  // What earlier tests left free would otherwise be reused and hide the blocks.
  malloc_trim(0);
  const testing::ResidentMapping libraries(16 * mebibyte);
  ASSERT_LT(residentBytes(), limitBytes / 2);
  MemorySoftLimit limit(c.limit, processAllocator(),
                        {[] { return MemorySoftLimit::Clock::time_point{}; }, [] { return MemorySoftLimit::Clock::duration{}; }});
  Burst burst;
  const std::size_t besideTheBurst = processAllocator()->usage().inUse() - burst.inUse();
  for (int round = 1; round <= c.bursts; ++round) {
    SCOPED_TRACE(round);
    if (round > 1) burst.refill();
    const Figures holding = figuresNow();
    EXPECT_GT(holding.anonymous, 300 * mebibyte);
    for (const double inUse : c.checksDuringTheFree) {
      burst.freeDownTo(mebibytes(inUse) - std::min(besideTheBurst, mebibytes(inUse)));
      limit.enforce();
    }
    burst.freeDownTo(0);
    const Figures freed = figuresNow();
    int ticks = 0;
    while (ticks < 3 && anonymousResidentBytes() > limitBytes + slack) {
      limit.enforce();
      ++ticks;
    }
    const Figures after = figuresNow();
    std::cout << "[ figures  ] " << c.name << " burst " << round << ": holding: " << holding << "; freed: " << freed
              << "; " << ticks << " ticks later: " << after << "\n";
    if (c.limit == limitBytes) {
      EXPECT_LE(after.anonymous, limitBytes + slack);
    } else {
      EXPECT_GT(after.anonymous, 300 * mebibyte);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, MemorySoftLimitBurstTest,
    ::testing::Values(BurstCase{"FreedBetweenTwoChecks", limitBytes, {whileHeld}},
                      BurstCase{"ACheckJustUnderTheLimitThenTheRestFreed", limitBytes, {whileHeld, 127}},
                      BurstCase{"ChecksAllAlongTheFree", limitBytes, {whileHeld, 250, 200, 150, 127, 100, 50}},
                      BurstCase{"TheSameBurstTwice", limitBytes, {whileHeld}, 2},
                      BurstCase{"UnderALimitNeverCrossed", 1024 * mebibyte, {whileHeld}}),
    [](const auto& param) { return std::string(param.param.name); });

class WindowProcessLimitTest : public ::testing::TestWithParam<const testing::WindowFigures*> {};

// The window's process holds its own figures whatever the renderer: resident past the
// limit, most of it in libraries and mapped files, with its allocator holding less than
// the limit: its anonymous resident size is under it, so no check reads the allocator.
TEST_P(WindowProcessLimitTest, NeverWalksTheAllocator) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  const testing::WindowFigures& figures = *GetParam();
  malloc_trim(0);
  const testing::WindowProcessMemory window(figures);
  const Allocator::Usage usage = processAllocator()->usage();
  ASSERT_GE(residentBytes(), figures.resident - mebibyte);
  ASSERT_GT(residentBytes(), limitBytes);
  ASSERT_GE(usage.inUse(), figures.inUse - mebibyte);
  ASSERT_GE(usage.held, figures.held - mebibyte);
  ASSERT_LT(usage.held, limitBytes);
  ASSERT_LT(anonymousResidentBytes(), limitBytes);

  MemorySoftLimit::Clock::time_point now{};
  MemorySoftLimit limit(limitBytes, processAllocator(), {[&] { return now; }});
  for (int tick = 0; tick < 20; ++tick, now += 100ms) limit.enforce();
  EXPECT_EQ(limit.counts().walks, 0u);
  EXPECT_EQ(limit.counts().trims, 0u);
}

INSTANTIATE_TEST_SUITE_P(Renderers, WindowProcessLimitTest,
                         // The smaller first: a heap's extent does not shrink below what is in use.
                         ::testing::Values(&testing::cairoWindow, &testing::softwareGlWindow),
                         [](const auto& param) {
                           std::string name = param.param->renderer;
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
}  // namespace engine::common
