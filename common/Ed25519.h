#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "common/SecretBytes.h"

namespace halcyra::ed25519 {

constexpr std::size_t publicKeySize = 32;
constexpr std::size_t seedSize = 32;
constexpr std::size_t signatureSize = 64;

using PublicKeyBytes = std::array<std::uint8_t, publicKeySize>;
using Signature = std::array<std::uint8_t, signatureSize>;

// A signing key held as its 32-byte seed.
class SigningKey {
 public:
  // nullopt unless the seed is exactly 32 bytes.
  static std::optional<SigningKey> fromSeed(ByteSpan seed);
  static SigningKey generate();

  PublicKeyBytes publicKey() const;
  Signature sign(ByteSpan message) const;
  ByteSpan seed() const { return seed_.bytes(); }

 private:
  explicit SigningKey(SecretBytes seed) : seed_(std::move(seed)) {}
  SecretBytes seed_;
};

// False for a key or signature of the wrong size, a key OpenSSL refuses, or a
// signature that does not verify.
bool verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature);

}  // namespace halcyra::ed25519
