#pragma once

#include <string>

#include "common/Bytes.h"

namespace engine::common {

// What must hold for any input to the strict decoder; shared by the bounded random test
// and the libFuzzer harness. Returns an empty text when all holds, else what broke.
std::string strictJSONPropertyViolation(halcyra::ByteSpan input);

}  // namespace engine::common
