#pragma once

#include <cstddef>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Bytes.h"
#include "common/Ed25519.h"

namespace tovel {

// The Ed25519 key whose 32-byte seed is a remote invitation's capability secret. A
// remote setup signs its claims and account requests with it to prove it holds the
// invitation. The seed lives in wiped storage and goes with the key.
class CapabilityKey {
 public:
  static constexpr std::size_t secretSize = halcyra::ed25519::seedSize;

  // A secret of any other size fails with the platform cryptography's key-size error
  // (a PlatformError), as the platform's key constructor would.
  static CapabilityKey fromSecret(halcyra::ByteSpan secret);

  PublicKey publicKey() const;
  halcyra::Bytes sign(halcyra::ByteSpan message) const;

 private:
  explicit CapabilityKey(halcyra::ed25519::SigningKey key) : key_(std::move(key)) {}

  halcyra::ed25519::SigningKey key_;
};

}  // namespace tovel
