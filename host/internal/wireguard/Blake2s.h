#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "host/internal/wireguard/Keys.h"

namespace engine::wireguard::blake2s {

using Digest = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Parts = std::initializer_list<std::span<const std::uint8_t>>;

// BLAKE2s-256 of the concatenated parts.
Digest hash(Parts parts);
// HMAC-BLAKE2s-256 (the protocol's HMAC, block size 64).
void hmac(std::span<const std::uint8_t> key, Parts parts, std::span<std::uint8_t, 32> out);
// Keyed BLAKE2s with a 16-byte output (the protocol's MAC); key of 16 or 32 bytes.
Mac mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// The protocol's KDF over HMAC: chaining key and input in, one to three 32-byte
// outputs (second and third may be null).
void kdf(std::span<const std::uint8_t, 32> chainingKey, std::span<const std::uint8_t> input,
         SymmetricKey* first, SymmetricKey* second, SymmetricKey* third);

}  // namespace engine::wireguard::blake2s
