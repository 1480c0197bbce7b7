#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace halcyra {

std::string lowerHex(ByteSpan bytes);
// Only "0-9a-f", even length; upper-case digits are refused.
std::optional<Bytes> decodeLowerHex(std::string_view text);
// Either letter case, even length; for outside texts that only need to be hexadecimal.
std::optional<Bytes> decodeHex(std::string_view text);
bool isLowerHex(std::string_view text);

}  // namespace halcyra
