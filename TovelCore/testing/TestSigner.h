#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Bytes.h"
#include "common/Ed25519.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// A shop's Ed25519 signing key from a fixed seed, so that every run signs with the
// same key: tests build the documents a shop would hand out.
class TestSigner {
 public:
  // The seed is 32 bytes counting up from seedStart; signers with different starts
  // have different keys.
  explicit TestSigner(std::uint8_t seedStart = 1);

  // The key's seed, for independent signers (the Python test shop) of the same shop.
  std::array<std::uint8_t, halcyra::ed25519::seedSize> seed() const { return seedFrom(seedStart_); }

  const PublicKey& publicKey() const { return publicKey_; }
  std::string fingerprint() const { return publicKey_.fingerprint(); }
  TrustedSite trust(const halcyra::Uuid& siteID) const { return TrustedSite{siteID, publicKey_}; }

  halcyra::ed25519::Signature signature(halcyra::ByteSpan message) const { return key_.sign(message); }

  // Signs the payload bytes exactly as given.
  SignedDocument signPayload(std::string_view purpose, halcyra::ByteSpan payload,
                      std::int64_t version = SignedDocument::currentVersion) const;
  // Signs the record's JSON in the one canonical encoding.
  SignedDocument sign(std::string_view purpose, const nlohmann::json& payload,
                      std::int64_t version = SignedDocument::currentVersion) const;

 private:
  static std::array<std::uint8_t, halcyra::ed25519::seedSize> seedFrom(std::uint8_t seedStart);
  static halcyra::ed25519::SigningKey keyFromSeed(std::uint8_t seedStart);

  std::uint8_t seedStart_;
  halcyra::ed25519::SigningKey key_;
  PublicKey publicKey_;
};

// A valid 32-byte key text that is not anyone's signing key: every byte is fill
// (fill must not be 0).
PublicKey keyFilledWith(std::uint8_t fill);

// A UUID whose sixteen bytes are all fill, easy to tell apart in failures.
halcyra::Uuid uuidFilledWith(std::uint8_t fill);

}  // namespace tovel::testsupport
