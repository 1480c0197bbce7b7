#include "host/internal/wireguard/X25519.h"

#include <openssl/evp.h>

#include "common/OpenSSLHandles.h"
#include "common/SecureRandom.h"

namespace engine::wireguard::x25519 {

PrivateKey generatePrivateKey() {
  PrivateKey key;
  halcyra::fillSecureRandom(key.span());
  key.data()[0] &= 248;
  key.data()[31] = static_cast<std::uint8_t>((key.data()[31] & 127) | 64);
  return key;
}

std::optional<PublicKey> publicKey(const PrivateKey& privateKey) {
  halcyra::EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), keySize));
  if (!key) return std::nullopt;
  PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
  return out;
}

bool sharedSecret(const PrivateKey& privateKey, const PublicKey& peer, SymmetricKey& out) {
  halcyra::EvpPkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), keySize));
  halcyra::EvpPkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return false;
  halcyra::EvpPkeyCtx context(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), other.get()) != 1) {
    return false;
  }
  std::size_t length = out.size();
  // OpenSSL already fails the derivation for an all-zero result; the check stays in
  // case a provider does not.
  if (EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != out.size()) {
    out.clear();
    return false;
  }
  return !out.isZero();
}

}  // namespace engine::wireguard::x25519
