#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "common/SecretBytes.h"

namespace halcyra::x25519 {

constexpr std::size_t keySize = 32;

using PublicKeyBytes = std::array<std::uint8_t, keySize>;

// The public key of a 32-byte private key; nullopt for any other size.
std::optional<PublicKeyBytes> publicKey(ByteSpan privateKey);

// RFC 7748 X25519; nullopt for wrong sizes and for an all-zero result (a low-order
// peer key), which no protocol of ours may use.
std::optional<SecretBytes> sharedSecret(ByteSpan privateKey, ByteSpan peerPublicKey);

}  // namespace halcyra::x25519
