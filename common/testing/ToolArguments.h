#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra {

// The command line of one of the tree's tools and benchmarks: positional arguments only.
// "--help" or "-h", more arguments than the tool takes, or a number that is not one or
// lies outside its bounds prints the usage to standard error and ends the process with
// status 64 (EX_USAGE), before anything has run: a typo never starts a run.
class ToolArguments {
 public:
  // `usage` is the line after "usage: ", e.g. "wireguard-throughput [seconds, 10]".
  ToolArguments(int argc, const char* const* argv, std::string usage, std::size_t most);

  // The whole number at `position` (1 for the first), written in decimal without a
  // leading zero; `fallback` when absent.
  std::int64_t number(std::size_t position, std::int64_t least, std::int64_t most, std::int64_t fallback) const;
  // The argument at `position` as given, nothing when absent.
  std::optional<std::string> text(std::size_t position) const;

  // Says what is wrong and what the usage is, and ends the process with status 64.
  [[noreturn]] void refuse(std::string_view problem) const;

 private:
  std::vector<std::string> arguments_;
  std::string usage_;
};

}  // namespace halcyra
