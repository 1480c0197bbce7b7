#pragma once

#include <span>
#include <utility>

#include "common/SecretBytes.h"

namespace tovel {

// Calls the body with the key bytes and overwrites them with zeros on every way out,
// the body's return and its throw alike. The buffer itself stays for its owner.
template <typename Body>
decltype(auto) lendKey(halcyra::SecretBytes& key, Body&& body) {
  struct WipeOnExit {
    std::span<std::uint8_t> bytes;
    ~WipeOnExit() { halcyra::wipe(bytes); }
  } wipeOnExit{key.mutableBytes()};
  return std::forward<Body>(body)(key.bytes());
}

}  // namespace tovel
