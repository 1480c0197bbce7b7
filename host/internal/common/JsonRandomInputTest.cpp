#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "host/internal/common/Json.h"
#include "host/internal/common/StrictJsonProperties.h"
#include "host/internal/common/testing/Oracle.h"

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
  std::vector<std::string> inputs;
  std::mt19937 random(20261215);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
      switch (pick(6)) {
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
        case 4:
          // Bytes after a complete value, where a reader that stops early looks no further.
          input.push_back(alphabet[pick(alphabet.size())]);
          break;
        default:
          input.resize(at);
          break;
      }
    }
    const auto violation = strictJSONPropertyViolation(halcyra::asBytes(input));
    ASSERT_TRUE(violation.empty()) << violation << " for input: " << ::testing::PrintToString(input);
    inputs.push_back(std::move(input));
  }

  // The same inputs read by Python's json module with the strict rules added, a parser
  // that shares nothing with nlohmann: it must accept exactly what the first pass
  // accepts, and read the same value.
  nlohmann::json operations = nlohmann::json::array();
  for (const auto& input : inputs) {
    const auto value = uniqueJSONValue(halcyra::asBytes(input));
    const auto written = value ? encodeJSONValue(*value) : std::nullopt;
    operations.push_back({{"op", "strictJSON"},
                          {"input", halcyra::base64Encode(halcyra::asBytes(input))},
                          {"ours", written ? nlohmann::json(*written) : nlohmann::json(nullptr)}});
  }
  const auto disagreements = engine::testing::runOracle({{"ops", operations}});
  ASSERT_EQ(disagreements.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(disagreements[i], "") << "for input: " << ::testing::PrintToString(inputs[i]);
  }
}

}  // namespace
}  // namespace engine::common
