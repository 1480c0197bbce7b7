/*
 * Only A to F are folded to lower case; every other character reaches halcyra::decodeLowerHex
 * unchanged, to be judged there.
 */
#include "host/internal/common/Hex.h"

#include <string>

namespace engine::common {

std::optional<halcyra::Bytes> decodeHex(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return halcyra::decodeLowerHex(lower);
}

}  // namespace engine::common
