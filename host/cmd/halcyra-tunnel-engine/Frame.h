#pragma once

#include <cstdint>

#include "common/Bytes.h"

namespace engine {

// A WireGuard message that a frame may carry: 4 to 2048 bytes whose first four bytes, read
// little-endian, give its type, with the fixed length of that type (initiation 148,
// response 92, cookie reply 64, transport data at least 32). Any other type is refused.
bool isFramableMessage(halcyra::ByteSpan message);

}  // namespace engine
