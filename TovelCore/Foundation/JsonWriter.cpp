/*
 * Turns JSON values into text in a compact and a pretty form. Both pass through one function that
 * lets nlohmann serialize and then escapes slashes, so strings look the same in either form.
 */
#include "TovelCore/Foundation/JsonWriter.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"

namespace tovel {

namespace {

std::string encode(const nlohmann::json& value, int indent) {
  std::string text;
  try {
    // dump throws type_error when a string or key is not valid UTF-8, and the handler passes its
    // message on as an EncodingError.
    text = value.dump(indent);
  } catch (const nlohmann::json::type_error& e) {
    throw EncodingError(e.what());
  }
  // A "/" can only occur inside a string in JSON text, so this touches nothing else.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string encodeJson(const nlohmann::json& value) { return encode(value, -1); }

halcyra::Bytes encodeJsonBytes(const nlohmann::json& value) { return halcyra::toBytes(encodeJson(value)); }

namespace {

// `depth` is the level of `value` itself, so members are indented by 2 * (depth + 1) blanks and
// the closing bracket by 2 * depth. The caller has already written whatever precedes the value on
// its line.
void appendPretty(const nlohmann::json& value, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    // nlohmann keeps object keys sorted by their bytes.
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      // The key is wrapped as a JSON string so that it gets the same quoting and escaping as any
      // value.
      out += indent + encodeJson(nlohmann::json(key)) + " : ";
      appendPretty(member, depth + 1, out);
    }
    out += "\n" + closing + "}";
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      appendPretty(element, depth + 1, out);
    }
    out += "\n" + closing + "]";
  } else {
    // Empty containers land here too, which gives "{}" and "[]" without line breaks.
    out += encodeJson(value);
  }
}

}  // namespace

std::string encodePrettyJson(const nlohmann::json& value) {
  std::string out;
  appendPretty(value, 0, out);
  return out;
}

}  // namespace tovel
