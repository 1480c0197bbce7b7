#pragma once

#include <cstdint>
#include <optional>

namespace halcyra {

// Times are signed 64-bit seconds from outside input; every sum and difference is
// checked so that no comparison is decided by an overflow.
inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

inline std::optional<std::int64_t> checkedSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Exact a - b, for comparisons against limits.
inline __int128 exactDifference(std::int64_t a, std::int64_t b) {
  return static_cast<__int128>(a) - static_cast<__int128>(b);
}

}  // namespace halcyra
