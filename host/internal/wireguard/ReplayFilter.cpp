/*
 * Remembers seen counters as bits in a ring of 64-bit words, clearing the words that the highest
 * counter moves into.
 */
#include "host/internal/wireguard/ReplayFilter.h"

namespace engine::wireguard {

void ReplayFilter::reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::validate(std::uint64_t counter, std::uint64_t limit) {
  if (counter >= limit) return false;
  std::uint64_t block = counter / blockBits;
  if (counter > last_) {
    std::uint64_t current = last_ / blockBits;
    std::uint64_t diff = block - current;
    // A jump of 128 blocks or more clears each word once; going from counter 10 to 130 clears only
    // blocks 1 and 2.
    if (diff > ringBlocks) diff = ringBlocks;
    for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % ringBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > windowSize) {
    return false;
  }
  auto& word = ring_[block % ringBlocks];
  std::uint64_t bit = 1ULL << (counter % blockBits);
  bool fresh = (word & bit) == 0;
  word |= bit;
  return fresh;
}

}  // namespace engine::wireguard
