#pragma once

// Test support: a shop's root key from a fixed seed, signing documents the way the
// shop does. The Python oracle checks the same layout independently.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Base64.h"
#include "common/Ed25519.h"
#include "common/Hex.h"
#include "common/SigningInput.h"
#include "host/internal/traversal/IntroductionDocument.h"

namespace engine::testing {

class ShopSigner {
 public:
  explicit ShopSigner(std::uint8_t seedStart = 1) : key_(keyFromSeed(seedStart)) {}

  std::string rootKey() const {
    const auto key = key_.publicKey();
    return halcyra::base64Encode(key);
  }
  std::string seedHex() const { return halcyra::lowerHex(key_.seed()); }

  traversal::IntroductionDocument sign(std::string_view label, std::string_view payload,
                                       std::int64_t version = 2) const {
    return signBytes(halcyra::signingInput(label, halcyra::asBytes(payload), version), payload);
  }
  // Signs exactly the given message, to test signing inputs of another layout.
  traversal::IntroductionDocument signBytes(halcyra::ByteSpan message, std::string_view payload) const {
    const auto signature = key_.sign(message);
    return {halcyra::toBytes(payload), halcyra::Bytes(signature.begin(), signature.end())};
  }

 private:
  static halcyra::ed25519::SigningKey keyFromSeed(std::uint8_t start) {
    halcyra::Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + i);
    return *halcyra::ed25519::SigningKey::fromSeed(seed);
  }

  halcyra::ed25519::SigningKey key_;
};

}  // namespace engine::testing
