#pragma once

#include <cstddef>
#include <optional>

#include "common/Bytes.h"
#include "common/SecretBytes.h"

namespace halcyra::aesgcm {

constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

// AES-256-GCM in the combined form: the 12-byte nonce, the ciphertext, then the
// 16-byte tag. nullopt for a key that is not 32 bytes, a nonce that is not 12 bytes,
// or a failure of the cipher.
std::optional<Bytes> seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext, ByteSpan associatedData);
// nullopt for wrong sizes and for any text that does not authenticate.
std::optional<SecretBytes> open(ByteSpan key, ByteSpan combined, ByteSpan associatedData);

}  // namespace halcyra::aesgcm
