/*
 * Checks the form of text and gives back only yes or no: UUIDs character by character, keys and
 * hexadecimal text by decoding them and testing the result's size.
 */
#include "host/internal/traversal/TextRules.h"

#include <algorithm>

#include "common/Base64.h"
#include "common/Hex.h"

namespace engine::traversal {

bool isLowerUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens come after 8, 12, 16 and 20 digits, which puts them at indexes 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool validKey(std::string_view text) {
  // base64Decode accepts only the text base64Encode writes, so decoding and
  // re-encoding give the same text.
  const auto bytes = halcyra::base64Decode(text);
  return bytes && bytes->size() == 32 && std::any_of(bytes->begin(), bytes->end(), [](auto b) { return b != 0; });
}

bool isHexOfBytes(std::string_view text, std::size_t count) {
  const auto bytes = halcyra::decodeHex(text);
  return bytes && bytes->size() == count;
}

}  // namespace engine::traversal
