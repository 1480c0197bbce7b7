/*
 * Fills buffers from the kernel's random source through getrandom.
 */
#include "common/SecureRandom.h"

#include <cerrno>
#include <stdexcept>

#include <sys/random.h>

namespace halcyra {

void fillSecureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues after the bytes
    // already filled.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      // Interrupted before any byte was delivered; filled is unchanged, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
}

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  fillSecureRandom(out);
  return out;
}

}  // namespace halcyra
