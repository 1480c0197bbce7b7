/*
 * Provides BLAKE2s hashing, HMAC, keyed MAC and key derivation on top of OpenSSL. hmac and mac
 * share runMac, and kdf chains hmac calls. Algorithms are fetched once and kept, while contexts
 * are made per call, so calls share no changing state. A failed fetch, init or final step throws.
 */
#include "host/internal/wireguard/Blake2s.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "common/OpenSSLHandles.h"

namespace engine::wireguard::blake2s {
namespace {

// Fetched once: an implicit fetch per call costs more than hashing a handshake field.
const EVP_MD* blake2sDigest() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) throw std::runtime_error("BLAKE2s unavailable");
  return md;
}

// Callers keep the result in a function static. As a throw leaves that static uninitialised, the
// next call tries the fetch again.
EVP_MAC* fetchedMac(const char* name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
  if (mac == nullptr) throw std::runtime_error("MAC unavailable");
  return mac;
}

// An empty span may hold a null pointer, which OpenSSL's MAC init takes as no key given rather
// than a key of length zero.
const std::uint8_t emptyByte = 0;
const std::uint8_t* nonNull(std::span<const std::uint8_t> bytes) { return bytes.empty() ? &emptyByte : bytes.data(); }

void runMac(EVP_MAC* algorithm, std::span<const std::uint8_t> key, OSSL_PARAM* params, Parts parts,
            std::uint8_t* out, std::size_t outSize) {
  halcyra::EvpMacCtx context(EVP_MAC_CTX_new(algorithm));
  if (!context || EVP_MAC_init(context.get(), nonNull(key), key.size(), params) != 1) {
    throw std::runtime_error("MAC init failed");
  }
  for (auto part : parts) {
    if (EVP_MAC_update(context.get(), nonNull(part), part.size()) != 1) throw std::runtime_error("MAC failed");
  }
  std::size_t written = 0;
  // A length other than the one asked for counts as failure, so callers never get a partly filled
  // output.
  if (EVP_MAC_final(context.get(), out, &written, outSize) != 1 || written != outSize) {
    throw std::runtime_error("MAC failed");
  }
}

}  // namespace

Digest hash(Parts parts) {
  halcyra::EvpMdCtx context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), blake2sDigest(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2s init failed");
  }
  // Parts are joined without separators: "ab" and "c" hash the same as "abc".
  for (auto part : parts) EVP_DigestUpdate(context.get(), nonNull(part), part.size());
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) throw std::runtime_error("BLAKE2s failed");
  return digest;
}

void hmac(std::span<const std::uint8_t> key, Parts parts, std::span<std::uint8_t, 32> out) {
  static EVP_MAC* algorithm = fetchedMac("HMAC");
  // An array, because the parameter constructor takes a non-const char pointer; length 0 makes it
  // measure the string itself.
  char digestName[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  runMac(algorithm, key, params, parts, out.data(), out.size());
}

Mac mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  static EVP_MAC* algorithm = fetchedMac("BLAKE2SMAC");
  // The parameter stores a pointer to this variable, so it must live until runMac returns. It must
  // also equal the size of Mac, which runMac checks.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out{};
  runMac(algorithm, key, params, {message}, out.data(), out.size());
  return out;
}

void kdf(std::span<const std::uint8_t, 32> chainingKey, std::span<const std::uint8_t> input, SymmetricKey* first,
         SymmetricKey* second, SymmetricKey* third) {
  SymmetricKey prk;
  // The chaining key and input are read only here, before any output is written, so an output may
  // overwrite the chaining key's own storage.
  hmac(chainingKey, {input}, prk.span());
  const std::uint8_t one = 1, two = 2, three = 3;
  SymmetricKey t1;
  hmac(prk.span(), {std::span(&one, 1)}, t1.span());
  if (first) *first = t1;
  // Each output feeds the next: t1 = HMAC(prk, 1), t2 = HMAC(prk, t1 then 2), and the third is
  // HMAC(prk, t2 then 3). So t2 is computed even when only the third is wanted.
  if (!second && !third) return;
  SymmetricKey t2;
  hmac(prk.span(), {t1.span(), std::span(&two, 1)}, t2.span());
  if (second) *second = t2;
  if (!third) return;
  hmac(prk.span(), {t2.span(), std::span(&three, 1)}, third->span());
}

}  // namespace engine::wireguard::blake2s
