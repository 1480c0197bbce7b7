#pragma once

#include <algorithm>
#include <string_view>

namespace halcyra {

// A byte of a host name as RFC 3986 writes one (reg-name): unreserved and sub-delims.
// Percent escapes are left out, since a parser would rewrite them and a host name must
// already be in its final form.
inline bool isRegNameCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// One or more ASCII digits and nothing else (no sign, no white space), as a port is written.
inline bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace halcyra
