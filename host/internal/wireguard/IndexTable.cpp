/*
 * Hands out random 32-bit indexes and maps each to its peer and, once swapped in, its keypair.
 * Lookups share the mutex, while changes hold it exclusively.
 */
#include "host/internal/wireguard/IndexTable.h"

#include <mutex>

#include "common/SecureRandom.h"

namespace engine::wireguard {

std::uint32_t IndexTable::newIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::uint32_t index = 0;
    halcyra::fillSecureRandom(std::span(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
    // Zero is never handed out, so remove() can take it as no index. A number in use is drawn
    // again, under the same lock as the insert.
    if (index == 0 || entries_.contains(index)) continue;
    entries_.emplace(index, Entry{peer, nullptr});
    return index;
  }
}

void IndexTable::swapIndexForKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lock(mutex_);
  auto found = entries_.find(index);
  // An index already removed is not brought back.
  if (found != entries_.end()) found->second.keypair = keypair;
}

void IndexTable::remove(std::uint32_t index) {
  if (index == 0) return;
  std::unique_lock lock(mutex_);
  entries_.erase(index);
}

std::optional<IndexTable::Entry> IndexTable::lookup(std::uint32_t index) const {
  std::shared_lock lock(mutex_);
  auto found = entries_.find(index);
  if (found == entries_.end()) return std::nullopt;
  // The copy's shared pointers keep peer and keypair alive after a concurrent remove().
  return found->second;
}

std::size_t IndexTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace engine::wireguard
