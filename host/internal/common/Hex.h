#pragma once

#include <optional>
#include <string_view>

#include "common/Bytes.h"
#include "common/Hex.h"

namespace engine::common {

// Hexadecimal text of either letter case, even length, nothing else. Lower-case texts
// are checked with halcyra::decodeLowerHex.
std::optional<halcyra::Bytes> decodeHex(std::string_view text);

}  // namespace engine::common
