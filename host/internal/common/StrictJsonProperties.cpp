/*
 * Puts one input through the strict decoder and the first pass, uniqueJSONValue, then holds the
 * results against independent checks: the size and depth limits, a separate scan for trailing
 * bytes, nlohmann's ordinary parser and a round trip through writing. The checks run in order and
 * the first to fail supplies the returned text. Input that both refuse counts as no violation.
 */
#include "host/internal/common/StrictJsonProperties.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

#include "host/internal/common/Json.h"

namespace engine::common {
namespace {

// Mixes an integer, a text, a list and raw bytes, so that the round trip covers several kinds of
// field.
struct Sample {
  std::int64_t version = 0;
  std::string text;
  std::vector<std::string> list;
  Bytes data;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("text", self.text);
    field("list", self.list);
    field("data", self.data);
  }
};

bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value of a JSON text ends, found without nlohmann (whose parser takes
// a NUL byte for the end of input): strings and brackets are followed, a scalar at the
// top ends at its first byte that no number or literal holds.
std::size_t endOfFirstValue(halcyra::ByteSpan input) {
  // Letters are taken loosely: "truex" counts as one scalar, as this scan only looks for an end
  // and leaves the spelling to the parsers.
  auto inScalar = [](std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
  };
  std::size_t i = 0;
  while (i < input.size() && isSpace(input[i])) ++i;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < input.size(); ++i) {
    const std::uint8_t c = input[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped byte, so that the quote in \" does not close the string. A
        // backslash as last byte moves i past the end, which is harmless as the loop then returns
        // the size.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Testing for 0 first keeps the unsigned depth from wrapping on a stray closer. In "[{}] x"
      // the depth goes 1, 2, 1, 0 and the value ends at 4, leaving " x" for onlySpaceFrom to
      // reject.
      if (depth == 0 || --depth == 0) return i + 1;
    } else if (depth == 0 && !inScalar(c)) {
      return i;
    }
  }
  return input.size();
}

bool onlySpaceFrom(halcyra::ByteSpan input, std::size_t from) {
  return std::all_of(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), isSpace);
}

// Counts levels that hold something: a scalar or an empty array gives 0, [1] gives 1 and [[1]]
// gives 2.
std::size_t depthOf(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) deepest = std::max(deepest, 1 + depthOf(child));
  }
  return deepest;
}

}  // namespace

std::string strictJSONPropertyViolation(halcyra::ByteSpan input) {
  Sample sample;
  const bool decoded = DecodeStrictJSON(input, sample);
  const auto unique = uniqueJSONValue(input);
  if (decoded && !unique) return "a record decoded from input the first pass refuses";
  if (!unique) return {};
  if (input.size() > strictJSONMaximumBytes) return "accepted input above the size limit";
  if (depthOf(*unique) > strictJSONMaximumDepth) return "accepted a value nested too deep";
  if (!onlySpaceFrom(input, endOfFirstValue(input))) return "accepted input with more than white space after the value";
  nlohmann::json ordinary;
  try {
    ordinary = nlohmann::json::parse(input.begin(), input.end());
  } catch (const std::exception&) {
    return "accepted input that nlohmann refuses";
  }
  if (ordinary != *unique) return "the first pass built another value than nlohmann";
  const auto again = encodeJSONValue(*unique);
  if (!again) return "an accepted value cannot be written";
  const auto reread = uniqueJSONValue(halcyra::asBytes(*again));
  if (!reread || *reread != *unique) return "a written value does not read back";
  if (decoded) {
    const auto written = EncodeJSON(sample);
    Sample back;
    if (!written || !DecodeStrictJSON(halcyra::asBytes(*written), back) || back.version != sample.version ||
        back.text != sample.text || back.list != sample.list || back.data != sample.data) {
      return "a decoded record does not survive writing and reading";
    }
  }
  return {};
}

}  // namespace engine::common
