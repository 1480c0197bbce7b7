#pragma once

#include <string_view>

namespace halcyra {

// A header line's name or value without the optional white space around it (spaces and
// tabs) and, at its end, the line break that the transfer library hands over with it.
inline std::string_view trimFieldText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace halcyra
