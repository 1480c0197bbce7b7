#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/internal/common/StrictJsonProperties.h"

namespace engine::common {
namespace {

// Bounded and seeded, so that a failure repeats; the libFuzzer harness explores further.
TEST(StrictJsonRandomInput, KeepsEveryPropertyUnderMutation) {
  const std::vector<std::string> seeds = {
      R"({"version":2,"text":"a","list":["x","y"],"data":"AAE="})",
      R"({"a":{"b":[1,2,{"c":null}]},"d":-0.5e3,"e":"\u00e9\ud83d\ude00"})",
      R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
      R"({"text":"\"\\\/\b\f\n\r\t","version":18446744073709551615})",
  };
  using namespace std::string_literals;
  const std::string alphabet = "{}[]\":,\\ \t\n0123456789.eE-+truefalsn\x00\xc3\xa9\xff\xef\xbb\xbf"s + "abc";
  std::mt19937 random(20261215);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
      switch (pick(5)) {
        case 0:
          input.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          if (at < input.size()) input.erase(at, 1 + pick(3));
          break;
        case 2:
          if (at < input.size()) input[at] = alphabet[pick(alphabet.size())];
          break;
        case 3:
          if (at < input.size()) input.insert(at, input.substr(at, 1 + pick(8)));
          break;
        default:
          input.resize(at);
          break;
      }
    }
    const auto violation = strictJSONPropertyViolation(halcyra::asBytes(input));
    ASSERT_TRUE(violation.empty()) << violation << " for input: " << input;
  }
}

}  // namespace
}  // namespace engine::common
