#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace halcyra {

// Standard alphabet with "=" padding.
std::string base64Encode(ByteSpan bytes);
// Accepts only the canonical text that base64Encode would write: padding present,
// unused bits zero, no white space or line breaks.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64UrlEncode(ByteSpan bytes);
// Accepts only canonical unpadded URL-safe text.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace halcyra
