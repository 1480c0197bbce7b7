#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "host/internal/wireguard/IpPrefix.h"

namespace engine::wireguard {

// Cryptokey routing: which owner (peer) a network belongs to, longest prefix first.
// One hash map per prefix length in use, probed from the longest; a lookup costs a
// few hashes however many networks there are. Not synchronised: the device guards it.
template <typename Owner>
class AllowedIps {
 public:
  // A network belongs to one owner at a time; inserting it again moves it.
  void insert(const IpPrefix& prefix, const Owner& owner) {
    auto& table = tables(prefix.family)[prefix.bits];
    table[Key{prefix.address}] = owner;
    auto& lengths = lengthsInUse(prefix.family);
    if (std::find(lengths.begin(), lengths.end(), prefix.bits) == lengths.end()) {
      lengths.push_back(prefix.bits);
      std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
  }

  void removeByOwner(const Owner& owner) {
    for (int family : {AF_INET, AF_INET6}) {
      for (auto& table : tables(family)) std::erase_if(table, [&](const auto& entry) { return entry.second == owner; });
    }
  }

  void clear() {
    for (int family : {AF_INET, AF_INET6}) {
      for (auto& table : tables(family)) table.clear();
      lengthsInUse(family).clear();
    }
  }

  // The owner of the longest network holding the address (4 or 16 bytes), or null.
  const Owner* lookup(std::span<const std::uint8_t> address) const {
    int family = address.size() == 4 ? AF_INET : AF_INET6;
    if (address.size() != 4 && address.size() != 16) return nullptr;
    auto all = tables(family);
    for (std::uint8_t bits : family == AF_INET ? v4Lengths_ : v6Lengths_) {
      const auto& table = all[bits];
      if (table.empty()) continue;
      auto found = table.find(Key{IpPrefix::of(family, address, bits).address});
      if (found != table.end()) return &found->second;
    }
    return nullptr;
  }

  // The networks of one owner, IPv4 first, each family by prefix length then address.
  std::vector<IpPrefix> prefixesOf(const Owner& owner) const {
    std::vector<IpPrefix> out;
    for (int family : {AF_INET, AF_INET6}) {
      auto all = tables(family);
      for (std::size_t bits = 0; bits < all.size(); ++bits) {
        std::vector<IpPrefix> same;
        for (const auto& [key, value] : all[bits]) {
          if (value == owner) same.push_back(IpPrefix::of(family, key.bytes, static_cast<std::uint8_t>(bits)));
        }
        std::sort(same.begin(), same.end(), [](const IpPrefix& a, const IpPrefix& b) { return a.address < b.address; });
        out.insert(out.end(), same.begin(), same.end());
      }
    }
    return out;
  }

 private:
  struct Key {
    std::array<std::uint8_t, 16> bytes;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t a, b;
      std::memcpy(&a, key.bytes.data(), 8);
      std::memcpy(&b, key.bytes.data() + 8, 8);
      return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) ^ (b + 0x632BE59BD9B4E019ULL + (a << 6)));
    }
  };
  using Table = std::unordered_map<Key, Owner, KeyHash>;

  std::span<Table> tables(int family) { return family == AF_INET ? std::span<Table>(v4_) : std::span<Table>(v6_); }
  std::span<const Table> tables(int family) const {
    return family == AF_INET ? std::span<const Table>(v4_) : std::span<const Table>(v6_);
  }
  std::vector<std::uint8_t>& lengthsInUse(int family) { return family == AF_INET ? v4Lengths_ : v6Lengths_; }

  std::array<Table, 33> v4_;
  std::array<Table, 129> v6_;
  std::vector<std::uint8_t> v4Lengths_;
  std::vector<std::uint8_t> v6Lengths_;
};

}  // namespace engine::wireguard
