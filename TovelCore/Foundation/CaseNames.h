#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

// The text form of an enumeration stored as its case names: exact names only,
// letter case included.
template <typename Enum, std::size_t count>
class CaseNames {
 public:
  constexpr explicit CaseNames(std::array<std::pair<Enum, std::string_view>, count> names) : names_(names) {}

  std::string_view nameOf(Enum value) const {
    for (const auto& [candidate, name] : names_) {
      if (candidate == value) return name;
    }
    return "unknown";
  }

  std::optional<Enum> valueOf(std::string_view text) const {
    for (const auto& [value, name] : names_) {
      if (name == text) return value;
    }
    return std::nullopt;
  }

  nlohmann::json toJson(Enum value) const { return std::string(nameOf(value)); }

  // Any text but a case name is dataCorrupted; other JSON types as the reader says.
  Enum fromJson(const nlohmann::json& value, std::string_view field) const {
    const auto found = valueOf(decodeString(value));
    if (!found) throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(field) + ": not a case name");
    return *found;
  }

 private:
  std::array<std::pair<Enum, std::string_view>, count> names_;
};

}  // namespace tovel
