#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

namespace engine::wireguard {

constexpr std::size_t keySize = 32;
using PublicKey = std::array<std::uint8_t, keySize>;

// Fixed-size key material that is overwritten when it goes away. Copyable, because
// the protocol hands chaining keys and hashes from one step to the next.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { clear(); }

  void clear() { OPENSSL_cleanse(bytes_.data(), N); }
  bool isZero() const {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::array<std::uint8_t, N>& array() { return bytes_; }
  const std::array<std::uint8_t, N>& array() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using PrivateKey = SecretArray<keySize>;
using SymmetricKey = SecretArray<keySize>;
using PresharedKey = SecretArray<keySize>;

}  // namespace engine::wireguard
