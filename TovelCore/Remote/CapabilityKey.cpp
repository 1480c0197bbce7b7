#include "TovelCore/Remote/CapabilityKey.h"

#include "TovelCore/Foundation/Error.h"
#include "common/Base64.h"

namespace tovel {

namespace {

// The platform names its cryptography errors by type and case position;
// incorrectKeySize is the second case.
constexpr const char* cryptoErrorDomain = "CryptoKit.CryptoKitError";
constexpr std::int64_t incorrectKeySizeCode = 1;

}  // namespace

CapabilityKey CapabilityKey::fromSecret(halcyra::ByteSpan secret) {
  auto key = halcyra::ed25519::SigningKey::fromSeed(secret);
  if (!key) throw PlatformError(cryptoErrorDomain, incorrectKeySizeCode, nullptr, "incorrect key size");
  return CapabilityKey(std::move(*key));
}

PublicKey CapabilityKey::publicKey() const { return PublicKey(halcyra::base64Encode(key_.publicKey())); }

halcyra::Bytes CapabilityKey::sign(halcyra::ByteSpan message) const {
  const auto signature = key_.sign(message);
  return halcyra::Bytes(signature.begin(), signature.end());
}

}  // namespace tovel
