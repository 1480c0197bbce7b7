#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace halcyra {

// The one table of an enumeration's names as they are written outside (documents,
// reports, protocol words): exact names only, letter case included, both ways.
template <typename Enum, std::size_t count>
class CaseNames {
 public:
  constexpr explicit CaseNames(std::array<std::pair<Enum, std::string_view>, count> names) : names_(names) {}

  // Every name is a literal, so data() also ends in a NUL.
  constexpr std::string_view nameOf(Enum value) const {
    for (const auto& [candidate, name] : names_) {
      if (candidate == value) return name;
    }
    return "unknown";
  }

  constexpr std::optional<Enum> valueOf(std::string_view text) const {
    for (const auto& [value, name] : names_) {
      if (name == text) return value;
    }
    return std::nullopt;
  }

 private:
  std::array<std::pair<Enum, std::string_view>, count> names_;
};

}  // namespace halcyra
