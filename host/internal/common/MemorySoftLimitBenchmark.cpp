// One check of the engine's memory soft limit on the timer's tick, in a process shaped
// like the window's while a remote setup runs: resident at about 220 MiB, most of it
// libraries and mappings that no allocator can give back, with 20 MiB in use.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include "host/internal/common/MemorySoftLimit.h"
#include "host/internal/common/ProcessAllocator.h"
#include "host/internal/common/testing/WindowProcessMemory.h"

namespace engine::common {
namespace {

constexpr double mebibyte = 1 << 20;

void BM_EnforceInTheWindowProcess(benchmark::State& state) {
  const testing::WindowProcessMemory window;
  MemorySoftLimit limit(134217728);
  const auto before = limit.counts();
  for (auto _ : state) limit.enforce();
  const auto after = limit.counts();
  const auto blocks = mallinfo2();
  state.counters["resident_MiB"] = static_cast<double>(testing::residentBytes()) / mebibyte;
  state.counters["in_use_MiB"] = static_cast<double>(processAllocator()->usage().inUse) / mebibyte;
  state.counters["free_blocks"] = static_cast<double>(blocks.ordblks + blocks.smblks);
  state.counters["trims"] =
      benchmark::Counter(static_cast<double>(after.trims - before.trims), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnforceInTheWindowProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace engine::common
