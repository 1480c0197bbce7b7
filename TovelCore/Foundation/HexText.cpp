/*
 * Turns bytes into lower-case hexadecimal pieces and tests text for other characters, leaving the
 * digit rules to the shared hex helpers.
 */
#include "TovelCore/Foundation/HexText.h"

#include "common/Hex.h"

namespace tovel {

std::vector<std::string> lowercaseHexBytes(halcyra::ByteSpan digest) {
  std::vector<std::string> out;
  out.reserve(digest.size());
  // One-byte spans give one text per byte, so {0x0a, 0xf0} becomes "0a", "f0".
  for (std::size_t i = 0; i < digest.size(); ++i) out.push_back(halcyra::lowerHex(digest.subspan(i, 1)));
  return out;
}

bool containsNonLowerHex(std::string_view text) { return !halcyra::isLowerHex(text); }

}  // namespace tovel
