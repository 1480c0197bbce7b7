#pragma once

#include <optional>

#include "host/internal/wireguard/Keys.h"

namespace engine::wireguard::x25519 {

// Fixed-size adapters over the shared X25519 helpers.
// A fresh random private key, clamped as the protocol writes them.
PrivateKey generatePrivateKey();
// nullopt when OpenSSL refuses the key.
std::optional<PublicKey> publicKey(const PrivateKey& privateKey);
// False when the peer's key is refused or the shared secret is all zero (a
// low-order point), which the protocol must not accept.
bool sharedSecret(const PrivateKey& privateKey, const PublicKey& peer, SymmetricKey& out);

}  // namespace engine::wireguard::x25519
