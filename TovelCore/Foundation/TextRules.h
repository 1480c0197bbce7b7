#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovel {

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t graphemeCount(std::string_view text);

// Names of shops and devices: not blank once white space and line breaks are
// trimmed, at most 80 user-perceived characters, no control characters. Throws
// TovelError::invalidConfiguration.
inline constexpr std::size_t maximumDisplayNameLength = 80;
void validateDisplayName(std::string_view name);

// Text a server sent, made fit to show: drops every character that holds a C0
// control or DEL, or that starts a line break, and keeps the first `limit`
// characters of the rest. Invalid UTF-8 becomes U+FFFD.
std::string cleanServerText(std::string_view text, std::size_t limit);

}  // namespace tovel
