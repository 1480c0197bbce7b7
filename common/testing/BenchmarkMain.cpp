// The main of the tree's Google Benchmark programs: the library's own flags, and for
// "--help" or any argument it does not take (a flag whose number is not one among them)
// the usage and status 64 instead of the library's status 0 or 1.
#include <benchmark/benchmark.h>

#include <string>

#include "common/testing/ToolArguments.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "benchmark";
  const std::string usage = program + " [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS] [...]" +
                            " (the flags of Google Benchmark)";
  // Every argument may be one of the library's flags; what it leaves it did not take.
  const halcyra::ToolArguments help(argc, argv, usage, static_cast<std::size_t>(argc));
  benchmark::Initialize(&argc, argv);
  if (argc > 1) help.refuse("not a flag of Google Benchmark: " + std::string(argv[1]));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
