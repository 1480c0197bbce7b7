/*
 * Copies the arguments after the program's name and hands them out as bounded numbers or as text.
 * The constructor looks for a help flag and for too many arguments; all rejections go through
 * refuse, which exits the process, so nothing after a refusal runs.
 */
#include "common/testing/ToolArguments.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace halcyra {

namespace {

constexpr int usageStatus = 64;

}  // namespace

// With argc 0 both ends of the range are argv itself, which gives an empty list.
ToolArguments::ToolArguments(int argc, const char* const* argv, std::string usage, std::size_t most)
    : arguments_(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)), usage_(std::move(usage)) {
  for (const auto& argument : arguments_) {
    if (argument == "--help" || argument == "-h") refuse({});
  }
  if (arguments_.size() > most) refuse("too many arguments");
}

std::int64_t ToolArguments::number(std::size_t position, std::int64_t least, std::int64_t most,
                                   std::int64_t fallback) const {
  const auto given = text(position);
  if (!given) return fallback;
  // Digits only, without a leading zero, as the shell tools take them: no sign, no space,
  // no other base, nothing after the number.
  const bool digits = !given->empty() && given->find_first_not_of("0123456789") == std::string::npos &&
                      (given->size() == 1 || (*given)[0] != '0');
  std::int64_t value = 0;
  const char* end = given->data() + given->size();
  // The conversion alone would take "-1" and "010", which the digits test rules out; it reports
  // overflow for a value beyond 64 bits.
  const auto [stop, error] = std::from_chars(given->data(), end, value);
  if (!digits || error != std::errc() || stop != end || value < least || value > most) {
    refuse("\"" + *given + "\" is not a whole number from " + std::to_string(least) + " to " + std::to_string(most));
  }
  return value;
}

std::optional<std::string> ToolArguments::text(std::size_t position) const {
  // Positions start at 1, so 0 must be caught before the subtraction wraps.
  if (position < 1 || position > arguments_.size()) return std::nullopt;
  return arguments_[position - 1];
}

void ToolArguments::refuse(std::string_view problem) const {
  if (!problem.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fprintf(stderr, "usage: %s\n", usage_.c_str());
  std::exit(usageStatus);
}

}  // namespace halcyra
