#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"

namespace tovel {

// Each byte of a digest as two lower-case hexadecimal digits, one text per byte;
// callers join them without a separator.
std::vector<std::string> lowercaseHexBytes(halcyra::ByteSpan digest);

// True as soon as one byte is outside "0"-"9" and "a"-"f"; false for the empty
// text, so callers test the length themselves.
bool containsNonLowerHex(std::string_view text);

}  // namespace tovel
