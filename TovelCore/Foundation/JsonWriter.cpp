#include "TovelCore/Foundation/JsonWriter.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"

namespace tovel {

std::string encodeJson(const nlohmann::json& value) {
  std::string compact;
  try {
    compact = value.dump();
  } catch (const nlohmann::json::type_error& e) {
    throw EncodingError(e.what());
  }
  // A "/" can only occur inside a string in JSON text, so this touches nothing else.
  std::string out;
  out.reserve(compact.size());
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

halcyra::Bytes encodeJsonBytes(const nlohmann::json& value) { return halcyra::toBytes(encodeJson(value)); }

}  // namespace tovel
