#include "host/internal/common/StrictJsonProperties.h"

#include <exception>
#include <functional>

#include "host/internal/common/Json.h"

namespace engine::common {
namespace {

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
