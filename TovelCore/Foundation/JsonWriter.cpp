#include "TovelCore/Foundation/JsonWriter.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"

namespace tovel {

namespace {

std::string encode(const nlohmann::json& value, int indent) {
  std::string text;
  try {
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

std::string encodePrettyJson(const nlohmann::json& value) { return encode(value, 2); }

halcyra::Bytes encodeJsonBytes(const nlohmann::json& value) { return halcyra::toBytes(encodeJson(value)); }

}  // namespace tovel
