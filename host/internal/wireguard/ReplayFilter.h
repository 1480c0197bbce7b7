#pragma once

#include <array>
#include <cstdint>

namespace engine::wireguard {

// The sliding window over received counters: accepts each counter once, as long as
// it is below the limit and not more than windowSize behind the highest seen.
class ReplayFilter {
 public:
  static constexpr std::uint64_t blockBits = 64;
  static constexpr std::uint64_t ringBlocks = 128;
  static constexpr std::uint64_t windowSize = (ringBlocks - 1) * blockBits;

  void reset();
  // True (and recorded) when the counter is new and acceptable.
  bool validate(std::uint64_t counter, std::uint64_t limit);

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, ringBlocks> ring_{};
};

}  // namespace engine::wireguard
