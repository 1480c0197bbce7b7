#pragma once

#include <cstddef>
#include <span>

#include "common/Bytes.h"

namespace halcyra {

// Fills from the system's secure random source; throws std::runtime_error only if
// the source fails, which callers treat as fatal for the operation at hand.
void fillSecureRandom(std::span<std::uint8_t> out);
Bytes secureRandomBytes(std::size_t count);

}  // namespace halcyra
