/*
 * Computes SHA-256, HMAC and HKDF through OpenSSL and turns a failed library call into an
 * exception. The two HMAC variants share one template, and HKDF passes its inputs as a parameter
 * list to a derivation context.
 */
#include "common/Digest.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "common/Hex.h"
#include "common/OpenSSLHandles.h"

namespace halcyra {

Sha256Digest sha256(ByteSpan bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string sha256LowerHex(ByteSpan bytes) { return lowerHex(sha256(bytes)); }

namespace {

// N is the expected MAC size and must match the digest: 32 for SHA-256, 20 for SHA-1. A different
// reported length throws.
template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* digest, ByteSpan key, ByteSpan message) {
  std::array<std::uint8_t, N> mac{};
  unsigned int length = 0;
  // An empty span may hold a null pointer, so an empty key is passed as a real address with length
  // zero.
  static const std::uint8_t emptyKey = 0;
  if (HMAC(digest, key.empty() ? &emptyKey : key.data(), static_cast<int>(key.size()), message.data(),
           message.size(), mac.data(), &length) == nullptr ||
      length != N) {
    throw std::runtime_error("HMAC failed");
  }
  return mac;
}

}  // namespace

Sha256Digest hmacSha256(ByteSpan key, ByteSpan message) { return hmac<32>(EVP_sha256(), key, message); }

Sha1Digest hmacSha1(ByteSpan key, ByteSpan message) { return hmac<20>(EVP_sha1(), key, message); }

SecretBytes hkdfSha256(ByteSpan inputKey, ByteSpan salt, ByteSpan info, std::size_t length) {
  // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes.
  if (length == 0 || length > 255 * 32) throw std::invalid_argument("HKDF output length out of range");
  EvpKdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  EvpKdfCtx context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) throw std::runtime_error("HKDF unavailable");
  // OpenSSL takes non-const pointers but only reads these buffers, and refuses a
  // null pointer even for an empty one.
  static std::uint8_t emptyBuffer = 0;
  // The parameter keeps a pointer, not a copy, so the spans must stay alive until the derivation
  // has run.
  auto octets = [](const char* name, ByteSpan bytes) {
    auto* data = bytes.empty() ? &emptyBuffer : const_cast<std::uint8_t*>(bytes.data());
    return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
  };
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, inputKey),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  // The derivation fills exactly the requested length, written straight into the secret buffer so
  // that no plain copy is made here.
  SecretBytes output(length);
  if (EVP_KDF_derive(context.get(), output.mutableBytes().data(), length, params) != 1) {
    throw std::runtime_error("HKDF failed");
  }
  return output;
}

}  // namespace halcyra
