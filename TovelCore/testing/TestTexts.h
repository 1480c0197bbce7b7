#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovel::testsupport {

// The ASCII letters of `text` in upper case (fingerprints, digests, UUIDs).
std::string upperCased(std::string text);

// "ab:cd:..." from the hex text "abcd...", as people copy a fingerprint.
std::string withColons(const std::string& hex);

// "e" with a combining acute accent `count` times: one user-perceived character, three
// bytes each.
std::string accentedLetters(std::size_t count);

// The parts with one NUL byte between each two, as signed texts join their fields.
std::string nulJoined(const std::vector<std::string>& parts);

}  // namespace tovel::testsupport
