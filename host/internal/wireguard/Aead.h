#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/OpenSSLHandles.h"

namespace engine::wireguard::aead {

constexpr std::size_t tagSize = 16;
constexpr std::size_t xNonceSize = 24;

// ChaCha20-Poly1305 with the protocol's nonce (four zero bytes, then the counter in
// little-endian). One object per thread: it keeps its OpenSSL contexts for reuse, each
// keyed until a packet comes with another key, so that a run of packets of one session
// sets only the nonce.
// `out` holds plaintext.size() + tagSize bytes for seal and ciphertext.size() - tagSize
// for open; it may be the input itself (in-place).
class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  bool seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> plaintext,
            std::span<const std::uint8_t> ad, std::uint8_t* out);
  // False for a ciphertext shorter than the tag or a tag that does not verify.
  bool open(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> ciphertext,
            std::span<const std::uint8_t> ad, std::uint8_t* out);

 private:
  // An OpenSSL context and the key it holds (meaningful once keyed).
  struct Keyed {
    halcyra::EvpCipherCtx context;
    std::array<std::uint8_t, 32> key{};
    bool keyed = false;
  };

  bool run(Keyed& keyed, bool encrypt, std::span<const std::uint8_t, 32> key,
           const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad,
           std::uint8_t* out, std::uint8_t* tag);
  bool runOpen(std::span<const std::uint8_t, 32> key, const std::array<std::uint8_t, 12>& nonce,
               std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad, std::uint8_t* out);

  Keyed seal_;
  Keyed open_;
  friend bool xseal(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, xNonceSize>,
                    std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::uint8_t*);
  friend bool xopen(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, xNonceSize>,
                    std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::uint8_t*);
};

// The ChaCha20 core without the final addition, as XChaCha20 derives its subkey.
void hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> out);

// XChaCha20-Poly1305 (cookie replies): HChaCha20 subkey, then ChaCha20-Poly1305 with
// the nonce's last 8 bytes.
bool xseal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, xNonceSize> nonce,
           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad, std::uint8_t* out);
bool xopen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, xNonceSize> nonce,
           std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad, std::uint8_t* out);

}  // namespace engine::wireguard::aead
