/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL, keeping nonce, ciphertext and tag in one
 * buffer. Both directions check sizes first, then set up a context with key and nonce, feed the
 * associated data, and only then the text. Sealing reads the tag out after the final step; opening
 * sets the expected tag before it, because that step decides whether the text is genuine.
 */
#include "common/AesGcm.h"

#include <climits>

#include <openssl/evp.h>

#include "common/OpenSSLHandles.h"

namespace halcyra::aesgcm {
namespace {

// OpenSSL takes lengths as int, so a larger size has to be refused before the casts below.
bool fitsInt(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// OpenSSL refuses a null pointer even for zero bytes.
const std::uint8_t* bufferOf(ByteSpan bytes) {
  static const std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

EvpCipherCtx startCipher(ByteSpan key, ByteSpan nonce, bool encrypt) {
  EvpCipherCtx context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  const int mode = encrypt ? 1 : 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is handed over.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, mode) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), mode) != 1) {
    return nullptr;
  }
  return context;
}

// A null output buffer tells OpenSSL that these bytes are authenticated but not encrypted. This
// must come after the key and nonce and before any text.
bool addAssociatedData(EVP_CIPHER_CTX* context, ByteSpan associatedData) {
  int length = 0;
  return EVP_CipherUpdate(context, nullptr, &length, bufferOf(associatedData),
                          static_cast<int>(associatedData.size())) == 1;
}

}  // namespace

std::optional<Bytes> seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext, ByteSpan associatedData) {
  if (key.size() != keySize || nonce.size() != nonceSize || !fitsInt(plaintext.size()) ||
      !fitsInt(associatedData.size())) {
    return std::nullopt;
  }
  auto context = startCipher(key, nonce, true);
  if (!context || !addAssociatedData(context.get(), associatedData)) return std::nullopt;

  // GCM ciphertext is as long as its plaintext, so 60 bytes of text give 12 + 60 + 16 = 88.
  Bytes combined(nonceSize + plaintext.size() + tagSize);
  std::copy(nonce.begin(), nonce.end(), combined.begin());
  std::uint8_t* ciphertext = combined.data() + nonceSize;
  int written = 0;
  int finalWritten = 0;
  if (EVP_CipherUpdate(context.get(), ciphertext, &written, bufferOf(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_CipherFinal_ex(context.get(), ciphertext + written, &finalWritten) != 1 ||
      static_cast<std::size_t>(written + finalWritten) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                          ciphertext + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return combined;
}

std::optional<SecretBytes> open(ByteSpan key, ByteSpan combined, ByteSpan associatedData) {
  // The lower bound keeps the subtraction for the ciphertext length from wrapping. Exactly 28
  // bytes is allowed and means an empty text.
  if (key.size() != keySize || combined.size() < nonceSize + tagSize || !fitsInt(combined.size()) ||
      !fitsInt(associatedData.size())) {
    return std::nullopt;
  }
  const ByteSpan nonce = combined.first(nonceSize);
  const ByteSpan ciphertext = combined.subspan(nonceSize, combined.size() - nonceSize - tagSize);
  // The tag is copied because the control call takes a non-const pointer, while the input is
  // read-only.
  Bytes tag(combined.end() - tagSize, combined.end());

  auto context = startCipher(key, nonce, false);
  if (!context || !addAssociatedData(context.get(), associatedData)) return std::nullopt;
  SecretBytes plaintext(ciphertext.size());
  // GCM writes nothing when it finishes; it only checks the tag.
  std::uint8_t noOutput[tagSize];
  int written = 0;
  int finalWritten = 0;
  // An update with no output buffer would be read as more associated data.
  if ((!ciphertext.empty() && EVP_CipherUpdate(context.get(), plaintext.mutableBytes().data(), &written,
                                               ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1 ||
      EVP_CipherFinal_ex(context.get(), noOutput, &finalWritten) != 1 ||
      static_cast<std::size_t>(written + finalWritten) != ciphertext.size()) {
    return std::nullopt;
  }
  // Decrypted bytes leave only after the tag has matched; each failure above returns without them.
  return plaintext;
}

}  // namespace halcyra::aesgcm
