#pragma once

#include <cstdint>
#include <string_view>

#include "common/Bytes.h"

namespace halcyra {

// The bytes a shop signs: "Halcyra Tovel/v", the version in decimal, "/", the purpose
// word, one zero byte, then the payload unchanged. The zero byte is the only separator.
Bytes signingInput(std::string_view purpose, ByteSpan payload, std::int64_t version);

}  // namespace halcyra
