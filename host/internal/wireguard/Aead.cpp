/*
 * Seals and opens packets with ChaCha20-Poly1305 and derives the subkey for the variant with a
 * 24-byte nonce. Sealing and opening by counter first build a 12-byte nonce, then end in run,
 * which drives one of two OpenSSL contexts, one for each direction. The extended-nonce functions
 * derive a subkey, borrow the calling thread's cipher object and enter at run or runOpen with
 * their nonce ready made. Calls change the contexts without a lock, so two threads must not use
 * one object at once.
 */
#include "host/internal/wireguard/Aead.h"

#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "host/internal/common/LittleEndian.h"
#include "host/internal/wireguard/Keys.h"

namespace engine::wireguard::aead {
namespace {

// The cipher is fetched on the first call and never freed, so contexts can go on using it. A
// failed fetch is remembered as null, and later calls throw as well.
const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) throw std::runtime_error("ChaCha20-Poly1305 unavailable");
  return cipher;
}

// Fixes the cipher and direction without a key. run then passes a null cipher to keep this choice
// and supplies just the key and nonce.
halcyra::EvpCipherCtx newContext(bool encrypt) {
  halcyra::EvpCipherCtx context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex2(context.get(), chachaPoly(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 init failed");
  }
  return context;
}

// Counter 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01, with zeros elsewhere. A counter must
// not repeat under one key, or two packets share a keystream.
std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

using common::littleEndian::load32;
using common::littleEndian::store32;

// n must be 1 to 31, since a shift by 32 is undefined; quarterRound uses 16, 12, 8 and 7.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarterRound(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// In constant time, as CRYPTO_memcmp, but a word at a time: it runs for every packet.
bool sameKeyBytes(const std::array<std::uint8_t, 32>& a, std::span<const std::uint8_t, 32> b) {
  std::uint64_t difference = 0;
  for (std::size_t i = 0; i < 32; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // Differences are gathered and tested once after the loop, so the time taken does not show
    // where the keys first differ.
    difference |= x ^ y;
  }
  return difference == 0;
}

// xseal and xopen have no object of their own, so each thread builds one here on first use and
// keeps it until the thread ends.
ChaChaPoly& threadCipher() {
  thread_local ChaChaPoly cipher;
  return cipher;
}

}  // namespace

ChaChaPoly::ChaChaPoly() {
  seal_.context = newContext(true);
  open_.context = newContext(false);
}

ChaChaPoly::~ChaChaPoly() {
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to die.
  OPENSSL_cleanse(seal_.key.data(), seal_.key.size());
  OPENSSL_cleanse(open_.key.data(), open_.key.size());
}

// `in` is the payload without its tag. `tag` is written when encrypting and read when decrypting.
bool ChaChaPoly::run(Keyed& keyed, bool encrypt, std::span<const std::uint8_t, 32> key,
                     const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> in,
                     std::span<const std::uint8_t> ad, std::uint8_t* out, std::uint8_t* tag) {
  EVP_CIPHER_CTX* context = keyed.context.get();
  // Keying costs as much as a short packet's encryption; the nonce alone is cheap.
  const bool sameKey = keyed.keyed && sameKeyBytes(keyed.key, key);
  if (!sameKey) {
    // Cleared before the new key is set, so that if setting it fails, the next call keys the
    // context again instead of reusing a half-set one.
    keyed.keyed = false;
    if (EVP_CipherInit_ex2(context, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) return false;
    std::memcpy(keyed.key.data(), key.data(), key.size());
    keyed.keyed = true;
  } else if (EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return false;
  }
  int length = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data, which must go in
  // before the payload. The casts here and below need sizes that fit an int.
  if (!ad.empty() && EVP_CipherUpdate(context, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!in.empty() && EVP_CipherUpdate(context, out, &length, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  // The tag goes by parameter directly: the control call would build the parameter
  // and look the cipher's parameters up first.
  OSSL_PARAM tagParameter[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagSize),
                               OSSL_PARAM_construct_end()};
  // Decryption needs the expected tag before the final call, which does the comparison. Encryption
  // can read its tag only after that call.
  if (!encrypt && EVP_CIPHER_CTX_set_params(context, tagParameter) != 1) return false;
  if (EVP_CipherFinal_ex(context, out + in.size(), &length) != 1) return false;
  if (encrypt && EVP_CIPHER_CTX_get_params(context, tagParameter) != 1) return false;
  return true;
}

bool ChaChaPoly::seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  // The tag follows the ciphertext directly: 100 bytes of plaintext fill out[0..99] and the tag
  // takes out[100..115].
  return run(seal_, true, key, counterNonce(counter), plaintext, ad, out, out + plaintext.size());
}

bool ChaChaPoly::runOpen(std::span<const std::uint8_t, 32> key, const std::array<std::uint8_t, 12>& nonce,
                         std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                         std::uint8_t* out) {
  if (ciphertext.size() < tagSize) return false;
  std::array<std::uint8_t, tagSize> tag{};
  // run takes a writable tag pointer while the ciphertext is const, hence the copy. Of 116 bytes
  // in, the last 16 are the tag and 100 are payload.
  std::memcpy(tag.data(), ciphertext.data() + ciphertext.size() - tagSize, tagSize);
  bool ok = run(open_, false, key, nonce, ciphertext.first(ciphertext.size() - tagSize), ad, out,
                tag.data());
  // The plaintext is written before the tag is checked, so a failure wipes it to keep
  // unauthenticated bytes from the caller. When opening in place, this destroys the ciphertext
  // too.
  if (!ok) OPENSSL_cleanse(out, ciphertext.size() - tagSize);
  return ok;
}

bool ChaChaPoly::open(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                      std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  return runOpen(key, counterNonce(counter), ciphertext, ad, out);
}

void hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> out) {
  // The state is four constant words, then eight key words (4 to 11), then four nonce words (12 to
  // 15).
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce.data() + 4 * i);
  // Each pass is a double round, four columns and then four diagonals, so ten passes make 20
  // rounds.
  for (int round = 0; round < 10; ++round) {
    quarterRound(x[0], x[4], x[8], x[12]);
    quarterRound(x[1], x[5], x[9], x[13]);
    quarterRound(x[2], x[6], x[10], x[14]);
    quarterRound(x[3], x[7], x[11], x[15]);
    quarterRound(x[0], x[5], x[10], x[15]);
    quarterRound(x[1], x[6], x[11], x[12]);
    quarterRound(x[2], x[7], x[8], x[13]);
    quarterRound(x[3], x[4], x[9], x[14]);
  }
  // Words 0 to 3 become output bytes 0 to 15 and words 12 to 15 become bytes 16 to 31. The middle
  // eight words are left out.
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, x[12 + i]);
  OPENSSL_cleanse(x, sizeof x);
}

namespace {

// Nonce bytes 0 to 15 have already gone into the subkey; bytes 16 to 23 land in tail[4..11], after
// four zero bytes.
std::array<std::uint8_t, 12> xTailNonce(std::span<const std::uint8_t, xNonceSize> nonce) {
  std::array<std::uint8_t, 12> tail{};
  std::memcpy(tail.data() + 4, nonce.data() + 16, 8);
  return tail;
}

}  // namespace

bool xseal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, xNonceSize> nonce,
           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  SymmetricKey subkey;
  hchacha20(key, nonce.first<16>(), subkey.span());
  auto& cipher = threadCipher();
  // The subkey changes with the first 16 nonce bytes, so a fresh random nonce makes run key the
  // context anew.
  return cipher.run(cipher.seal_, true, subkey.span(), xTailNonce(nonce), plaintext, ad, out,
                    out + plaintext.size());
}

bool xopen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, xNonceSize> nonce,
           std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  SymmetricKey subkey;
  hchacha20(key, nonce.first<16>(), subkey.span());
  // Going through runOpen gives this path the same length check and the same wipe on failure as
  // open.
  return threadCipher().runOpen(subkey.span(), xTailNonce(nonce), ciphertext, ad, out);
}

}  // namespace engine::wireguard::aead
