/*
 * Derives public keys, signs and verifies with Ed25519 through OpenSSL's EVP interface. A
 * SigningKey keeps only its seed; publicKey and sign each rebuild an OpenSSL key from it for the
 * one call, and the handle frees it on return or throw. Failures while deriving or signing throw,
 * whereas verify answers false for a failed step just as for a bad signature.
 */
#include "common/Ed25519.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "common/OpenSSLHandles.h"
#include "common/SecureRandom.h"

namespace halcyra::ed25519 {
namespace {

// For Ed25519 the raw private key is the 32-byte seed itself. A moved-from SigningKey has an empty
// seed, so using one ends in this exception.
EvpPkey privateKey(ByteSpan seed) {
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw std::runtime_error("Ed25519 key setup failed");
  return key;
}

}  // namespace

std::optional<SigningKey> SigningKey::fromSeed(ByteSpan seed) {
  if (seed.size() != seedSize) return std::nullopt;
  return SigningKey(SecretBytes(seed));
}

SigningKey SigningKey::generate() {
  SecretBytes seed(seedSize);
  fillSecureRandom(seed.mutableBytes());
  return SigningKey(std::move(seed));
}

PublicKeyBytes SigningKey::publicKey() const {
  EvpPkey key = privateKey(seed_.bytes());
  PublicKeyBytes out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("Ed25519 public key failed");
  }
  return out;
}

Signature SigningKey::sign(ByteSpan message) const {
  EvpPkey key = privateKey(seed_.bytes());
  EvpMdCtx context(EVP_MD_CTX_new());
  Signature out{};
  std::size_t length = out.size();
  // The digest argument stays null because Ed25519 does its own hashing. It also signs in one
  // shot, with no update step, so the whole message must be in memory.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return out;
}

bool verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
  if (publicKey.size() != publicKeySize || signature.size() != signatureSize) return false;
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  EvpMdCtx context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as valid.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace halcyra::ed25519
