#include "host/internal/common/Json.h"

#include <algorithm>
#include <exception>

namespace engine::common {
namespace {

using nlohmann::json;

// Builds the value while it checks depth and key uniqueness, so that the bytes are
// parsed once; returning false stops the parser at the first broken rule.
class UniqueValueBuilder {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    json* container = add(json::object());
    if (container == nullptr) return false;
    open_.push_back(container);
    return true;
  }
  bool key(json::string_t& name) {
    if (open_.back()->contains(name)) return false;
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* container = add(json::array());
    if (container == nullptr) return false;
    open_.push_back(container);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  // The new value's depth is the number of containers around it.
  json* add(json&& value) {
    if (open_.size() > strictJSONMaximumDepth) return nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    return &(container[key_] = std::move(value));
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

bool startsWithByteOrderMark(ByteSpan input) {
  return input.size() >= 3 && input[0] == 0xEF && input[1] == 0xBB && input[2] == 0xBF;
}

// nlohmann takes a NUL byte for the end of input and never looks past it; a raw NUL
// is valid nowhere in JSON text.
bool holdsNul(ByteSpan input) { return std::ranges::find(input, 0) != input.end(); }

}  // namespace

std::optional<json> uniqueJSONValue(ByteSpan input) {
  if (input.size() > strictJSONMaximumBytes) return std::nullopt;
  // nlohmann skips a leading byte order mark; a strict reading does not.
  if (startsWithByteOrderMark(input) || holdsNul(input)) return std::nullopt;
  UniqueValueBuilder builder;
  try {
    if (!json::sax_parse(input.begin(), input.end(), &builder, json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

std::optional<json> parseJSON(ByteSpan input) {
  if (startsWithByteOrderMark(input) || holdsNul(input)) return std::nullopt;
  try {
    return json::parse(input.begin(), input.end(), nullptr, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> encodeJSONString(std::string_view text) {
  try {
    // nlohmann's rule: '"', '\\' and the C0 controls escaped (short forms where JSON has
    // them, else \u00xx), everything else, "/" and non-ASCII included, as UTF-8.
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> encodeJSONValue(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace engine::common
