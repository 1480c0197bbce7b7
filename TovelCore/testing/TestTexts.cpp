/*
 * Small text builders for tests, each returning a new string and leaving its input as it was.
 */
#include "TovelCore/testing/TestTexts.h"

#include <cctype>

namespace tovel::testsupport {

std::string upperCased(std::string text) {
  // toupper is undefined for negative values, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string withColons(const std::string& hex) {
  std::string out;
  // An odd length leaves a single last digit: "abc" becomes "ab:c".
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i > 0 ? ":" : "") + hex.substr(i, 2);
  return out;
}

std::string accentedLetters(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "e\xcc\x81";
  return out;
}

std::string nulJoined(const std::vector<std::string>& parts) {
  std::string out;
  // The length is given because a "\0" literal would add nothing.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? std::string(1, '\0') : "") + parts[i];
  return out;
}

}  // namespace tovel::testsupport
