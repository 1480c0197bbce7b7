#pragma once

#include <string>

#include "common/Bytes.h"

namespace engine::traversal {

// What must hold for any datagram given to the STUN parser and to an agent; shared by
// the bounded random test and the libFuzzer harness. Empty when all holds, else what broke.
std::string stunPropertyViolation(halcyra::ByteSpan datagram);

}  // namespace engine::traversal
