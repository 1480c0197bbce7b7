#pragma once

#include <chrono>
#include <cstdint>

namespace halcyra {

// The wall clock in whole seconds since 1970, the unit that signed documents and their
// validity windows carry.
inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace halcyra
