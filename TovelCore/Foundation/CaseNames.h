#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "common/CaseNames.h"

namespace tovel {

// The text form of an enumeration stored as its case names, with its JSON form.
template <typename Enum, std::size_t count>
class CaseNames : public halcyra::CaseNames<Enum, count> {
 public:
  using halcyra::CaseNames<Enum, count>::CaseNames;

  nlohmann::json toJson(Enum value) const { return std::string(this->nameOf(value)); }

  // Any text but a case name is dataCorrupted; other JSON types as the reader says.
  Enum fromJson(const nlohmann::json& value, std::string_view field) const {
    const auto found = this->valueOf(decodeString(value));
    if (!found) throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(field) + ": not a case name");
    return *found;
  }
};

}  // namespace tovel
