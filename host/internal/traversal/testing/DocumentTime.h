#pragma once

#include <cstdint>

namespace engine::traversal::testing {

// The time at which the tests of the shop's signed documents judge them: one fixed
// moment, so that their tables of times read the same in every run.
inline constexpr std::int64_t now = 1'800'000'000;

}  // namespace engine::traversal::testing
