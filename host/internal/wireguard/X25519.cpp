/*
 * Makes clamped private keys and derives public keys and shared secrets through the shared
 * helpers.
 */
#include "host/internal/wireguard/X25519.h"

#include <cstring>

#include "common/SecureRandom.h"
#include "common/X25519.h"

namespace engine::wireguard::x25519 {

PrivateKey generatePrivateKey() {
  PrivateKey key;
  halcyra::fillSecureRandom(key.span());
  // Clamping makes the scalar a multiple of 8, clears bit 255 and sets bit 254.
  key.data()[0] &= 248;
  key.data()[31] = static_cast<std::uint8_t>((key.data()[31] & 127) | 64);
  return key;
}

std::optional<PublicKey> publicKey(const PrivateKey& privateKey) { return halcyra::x25519::publicKey(privateKey.span()); }

bool sharedSecret(const PrivateKey& privateKey, const PublicKey& peer, SymmetricKey& out) {
  auto secret = halcyra::x25519::sharedSecret(privateKey.span(), peer);
  if (!secret) {
    // Clears out so that no earlier key stays in use after a refusal.
    out.clear();
    return false;
  }
  std::memcpy(out.data(), secret->data(), keySize);
  return true;
}

}  // namespace engine::wireguard::x25519
