#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace engine::wireguard {

class Peer;
struct Keypair;

// Our receiver indexes: each names a peer's pending handshake (no keypair yet) or
// one of its keypairs. Random, so that an index says nothing about the others.
class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index belongs to a handshake
  };

  std::uint32_t newIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // The handshake's index now names its keypair.
  void swapIndexForKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void remove(std::uint32_t index);
  std::optional<Entry> lookup(std::uint32_t index) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace engine::wireguard
