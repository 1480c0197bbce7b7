/*
 * Computes X25519 public keys and shared secrets through OpenSSL. Both functions check sizes
 * first, build short-lived key handles from the raw bytes, and answer nullopt for any failed step
 * instead of throwing.
 */
#include "common/X25519.h"

#include <openssl/evp.h>

#include "common/OpenSSLHandles.h"

namespace halcyra::x25519 {

std::optional<PublicKeyBytes> publicKey(ByteSpan privateKey) {
  if (privateKey.size() != keySize) return std::nullopt;
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return std::nullopt;
  PublicKeyBytes out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
  return out;
}

std::optional<SecretBytes> sharedSecret(ByteSpan privateKey, ByteSpan peerPublicKey) {
  if (privateKey.size() != keySize || peerPublicKey.size() != keySize) return std::nullopt;
  EvpPkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  EvpPkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!own || !peer) return std::nullopt;
  // The context belongs to our own private key; the peer's public key is added after derive_init,
  // which has to come first.
  EvpPkeyCtx context(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  // Held in SecretBytes from the start, so that a partly written or refused result is wiped on the
  // early returns too.
  SecretBytes secret(keySize);
  // Passed in as the room available and set by OpenSSL to the bytes written, hence the comparison
  // after the call.
  std::size_t length = secret.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps that rule ours.
  if (EVP_PKEY_derive(context.get(), secret.mutableBytes().data(), &length) != 1 || length != keySize) {
    return std::nullopt;
  }
  // Combines all bytes without stopping early, so the loop's course does not depend on the
  // secret's content.
  std::uint8_t any = 0;
  for (auto byte : secret.bytes()) any |= byte;
  if (any == 0) return std::nullopt;
  return secret;
}

}  // namespace halcyra::x25519
