// What the engine's memory soft limit costs and gives back, with glibc's allocator:
// a check under the limit in a fragmented heap, a check in the window's process, the
// timer's walks in a fragmented window, trims
// past the limit under a churn, and a burst freed while a device's timer runs.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host/internal/common/MemorySoftLimit.h"
#include "host/internal/common/ProcessAllocator.h"
#include "host/internal/common/testing/WindowProcessMemory.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/testing/MemoryTunnel.h"

namespace engine::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mebibyte = 1 << 20;
constexpr std::size_t limitBytes = 134217728;
constexpr auto tick = 100ms;

double inMebibytes(std::size_t bytes) { return static_cast<double>(bytes) / mebibyte; }
double inMilliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::unique_ptr<char[]> touched(std::size_t size) {
  auto block = std::make_unique_for_overwrite<char[]>(size);
  std::memset(block.get(), 1, size);
  return block;
}

void recordFigures(benchmark::State& state, const char* when) {
  const auto usage = processAllocator()->usage();
  const auto blocks = mallinfo2();
  state.counters[std::string(when) + "resident_MiB"] = inMebibytes(residentBytes());
  state.counters[std::string(when) + "anonymous_MiB"] = inMebibytes(anonymousResidentBytes());
  state.counters[std::string(when) + "held_MiB"] = inMebibytes(usage.held);
  state.counters[std::string(when) + "in_use_MiB"] = inMebibytes(usage.inUse());
  state.counters[std::string(when) + "free_blocks"] = static_cast<double>(blocks.ordblks + blocks.smblks);
}

// The process's allocator, with the time of its walks and trims added up.
class TimedAllocator final : public Allocator {
 public:
  std::size_t anonymousResident() override { return inner_->anonymousResident(); }
  Usage usage() override {
    const auto start = Clock::now();
    const Usage usage = inner_->usage();
    walking += Clock::now() - start;
    return usage;
  }
  void trim() override {
    const auto start = Clock::now();
    inner_->trim();
    const auto took = Clock::now() - start;
    trimming += took;
    longestTrim = std::max(longestTrim, took);
  }
  Clock::duration walking{};
  Clock::duration trimming{};
  Clock::duration longestTrim{};

 private:
  const std::shared_ptr<Allocator> inner_ = processAllocator();
};

// The window's process as measured, with either renderer: resident past the limit in
// libraries and mapped files, its allocator holding less than the limit. First, while
// the heap holds little that another benchmark left.
void BM_CheckInTheWindowProcess(benchmark::State& state) {
  const auto& figures = state.range(0) == 0 ? testing::cairoWindow : testing::softwareGlWindow;
  state.SetLabel(figures.renderer);
  malloc_trim(0);
  const testing::WindowProcessMemory window(figures);
  MemorySoftLimit limit(limitBytes);
  for (auto _ : state) limit.enforce();
  recordFigures(state, "");
  state.counters["trims"] = static_cast<double>(limit.counts().trims);
}
BENCHMARK(BM_CheckInTheWindowProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The window's process in a fragmented heap: 200 MiB of a file's pages resident, 80 MiB
// held with 350000 free blocks among it (arg 0), and the same with 70 MiB more in use
// (arg 1), which puts its anonymous resident size past the limit with nothing to give
// back, so that checks walk. The timer's ticks of 100 ms on a clock of the benchmark's
// own, for 60 s of them, with the walks' real cost: their share of that time.
void BM_WalksOfTheTimerInAFragmentedWindow(benchmark::State& state) {
  const bool pastTheLimit = state.range(0) == 1;
  state.SetLabel(pastTheLimit ? "anonymous resident past the limit" : "anonymous resident under the limit");
  malloc_trim(0);
  const std::size_t extra = pastTheLimit ? 70 * mebibyte : 0;
  const testing::WindowFigures shape{"fragmented", 280 * mebibyte + extra, 80 * mebibyte + extra,
                                     80 * mebibyte + extra, 30 * mebibyte + extra, 350000};
  const testing::WindowProcessMemory window(shape);
  const auto allocator = std::make_shared<TimedAllocator>();
  Clock::time_point now{};
  MemorySoftLimit limit(limitBytes, allocator, {[&] { return now; }});
  constexpr int ticks = 600;
  Clock::duration checking{};
  for (auto _ : state) {
    for (int i = 0; i < ticks; ++i) {
      const auto start = Clock::now();
      limit.enforce();
      checking += Clock::now() - start;
      now += tick;
    }
  }
  recordFigures(state, "");
  const double elapsedMs = static_cast<double>(state.iterations()) * ticks * inMilliseconds(tick);
  state.counters["checks"] = static_cast<double>(limit.counts().checks);
  state.counters["walks"] = static_cast<double>(limit.counts().walks);
  state.counters["trims"] = static_cast<double>(limit.counts().trims);
  state.counters["walk_ms"] = inMilliseconds(allocator->walking);
  state.counters["walk_share_pct"] = 100 * inMilliseconds(allocator->walking) / elapsedMs;
  state.counters["check_share_pct"] = 100 * inMilliseconds(checking) / elapsedMs;
}
BENCHMARK(BM_WalksOfTheTimerInAFragmentedWindow)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// `holes` free blocks of `holeBytes` each, kept apart by small blocks in use, then
// `largeBytes` in 64 KiB blocks, left in use or given back; given back, they leave the
// heap's extent as it was.
class FragmentedHeap {
 public:
  FragmentedHeap(std::size_t holes, std::size_t holeBytes, std::size_t largeBytes, bool giveBackTheLarge) {
    std::vector<std::unique_ptr<char[]>> freed;
    freed.reserve(holes);
    small_.reserve(holes);
    for (std::size_t i = 0; i < holes; ++i) {
      freed.push_back(touched(holeBytes));
      small_.push_back(touched(48));
    }
    freed.clear();
    for (std::size_t i = 0; i < largeBytes / (64 * 1024); ++i) large_.push_back(touched(64 * 1024));
    pin_ = touched(64 * 1024);
    if (giveBackTheLarge) {
      large_.clear();
      malloc_trim(0);
    }
  }

 private:
  std::vector<std::unique_ptr<char[]>> small_;
  std::vector<std::unique_ptr<char[]>> large_;
  std::unique_ptr<char[]> pin_;
};

// About 144 MiB: 75 MiB cut into 350000 free blocks of 160 bytes, then 64 MiB given
// back, which leaves the process resident at about 85 MiB, under the limit. Reading the
// allocator's figures walks every one of those free blocks.
FragmentedHeap smallHoles(bool giveBackTheLarge) { return {350000, 144, 64 * mebibyte, giveBackTheLarge}; }

// The timer's check while the process is resident under the limit, in a heap whose walk
// is slow; beside it, the walk alone, which is what every check cost before.
void BM_CheckUnderTheLimitInAFragmentedHeap(benchmark::State& state) {
  const FragmentedHeap heap = smallHoles(true);
  MemorySoftLimit limit(limitBytes);
  for (auto _ : state) limit.enforce();
  recordFigures(state, "");
  state.counters["walks_per_check"] = static_cast<double>(limit.counts().walks) / static_cast<double>(limit.counts().checks);
}
BENCHMARK(BM_CheckUnderTheLimitInAFragmentedHeap)->Unit(benchmark::kMicrosecond);

void BM_AllocatorWalkInAFragmentedHeap(benchmark::State& state) {
  const FragmentedHeap heap = smallHoles(true);
  const auto allocator = processAllocator();
  for (auto _ : state) benchmark::DoNotOptimize(allocator->usage());
}
BENCHMARK(BM_AllocatorWalkInAFragmentedHeap)->Unit(benchmark::kMicrosecond);

// Past the limit all along, in a fragmented heap and 80 MiB more in 1 KiB blocks, a
// workload frees 1 MiB of those each tick, for 80 ticks of 100 ms: how often the limit
// trims, and what share of the time its trims and walks take. In the heap of small free
// blocks (arg 0) the walks cost the most; among 40000 free blocks of 5 KiB (arg 1), each
// of which a trim gives back again, the trims do.
void BM_TrimsWhileAMebibyteATickComesFree(benchmark::State& state) {
  const bool pageSizedHoles = state.range(0) == 1;
  state.SetLabel(pageSizedHoles ? "40000 free blocks of 5 KiB" : "350000 free blocks of 160 bytes");
  const FragmentedHeap heap = pageSizedHoles ? FragmentedHeap(40000, 5 * 1024, 120 * mebibyte, false) : smallHoles(false);
  std::vector<std::unique_ptr<char[]>> blocks(80 * 1024);
  for (auto& block : blocks) block = touched(1024);
  const auto pin = touched(1024);
  const auto allocator = std::make_shared<TimedAllocator>();
  MemorySoftLimit limit(limitBytes, allocator);
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < 80; ++i) {
      std::this_thread::sleep_until(start + i * tick);
      for (std::size_t block = i * 1024; block < (i + 1) * 1024; ++block) blocks[block].reset();
      limit.enforce();
    }
    elapsed += Clock::now() - start;
  }
  recordFigures(state, "");
  state.counters["checks"] = static_cast<double>(limit.counts().checks);
  state.counters["walks"] = static_cast<double>(limit.counts().walks);
  state.counters["trims"] = static_cast<double>(limit.counts().trims);
  state.counters["trim_ms"] = inMilliseconds(allocator->trimming);
  state.counters["longest_trim_ms"] = inMilliseconds(allocator->longestTrim);
  state.counters["walk_ms"] = inMilliseconds(allocator->walking);
  state.counters["trim_share_pct"] = 100 * inMilliseconds(allocator->trimming) / inMilliseconds(elapsed);
  state.counters["walk_share_pct"] = 100 * inMilliseconds(allocator->walking) / inMilliseconds(elapsed);
}
BENCHMARK(BM_TrimsWhileAMebibyteATickComesFree)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 300 MiB in 1 KiB blocks, kept from the top of the heap by one more block after them,
// freed while a device's timer checks the limit every 100 ms: all at once just after a
// tick (arg 0), or 30 MiB every 50 ms, across the ticks (arg 1). The figures as the free
// ends and three ticks later, and the ticks it took to be anonymous resident under the
// limit plus 1 MiB.
void BM_BurstFreedWhileTheTimerRuns(benchmark::State& state) {
  const bool acrossTicks = state.range(0) == 1;
  state.SetLabel(acrossTicks ? "freed across ticks" : "freed between two checks");
  malloc_trim(0);
  const auto allocator = std::make_shared<TimedAllocator>();
  const auto limit = std::make_shared<MemorySoftLimit>(limitBytes, allocator);
  wireguard::testing::MemoryBindPair binds(*wireguard::Endpoint::parse("192.0.2.1:51820"),
                                           *wireguard::Endpoint::parse("192.0.2.2:51820"));
  wireguard::DeviceOptions options;
  options.memoryLimit = limit;
  wireguard::Device device(std::make_shared<wireguard::testing::MemoryTun>(), binds.a,
                           wireguard::Logger::discard(), options);
  const auto waitForTicks = [&](std::uint64_t ticks) {
    const auto target = limit->counts().checks + ticks;
    while (limit->counts().checks < target) std::this_thread::sleep_for(1ms);
  };
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> blocks(300 * 1024);
    for (auto& block : blocks) block = touched(1024);
    const auto pin = touched(1024);
    waitForTicks(1);
    recordFigures(state, "1_holding_");
    const auto trimsBefore = limit->counts().trims;
    for (std::size_t freed = 0; freed < blocks.size();) {
      const std::size_t step = acrossTicks ? 30 * 1024 : blocks.size();
      for (const std::size_t end = freed + step; freed < end; ++freed) blocks[freed].reset();
      if (acrossTicks) std::this_thread::sleep_for(50ms);
    }
    recordFigures(state, "2_freed_");
    int ticks = 0;
    for (; ticks < 10 && anonymousResidentBytes() > limitBytes + mebibyte; ++ticks) waitForTicks(1);
    state.counters["ticks_to_under_limit"] = ticks;
    waitForTicks(ticks < 3 ? 3 - ticks : 0);
    recordFigures(state, "3_three_ticks_later_");
    state.counters["trims"] = static_cast<double>(limit->counts().trims - trimsBefore);
  }
  state.counters["trim_ms"] = inMilliseconds(allocator->trimming);
  state.counters["walk_ms"] = inMilliseconds(allocator->walking);
  device.close();
}
BENCHMARK(BM_BurstFreedWhileTheTimerRuns)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace engine::common
