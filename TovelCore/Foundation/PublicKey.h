#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/Bytes.h"

namespace tovel {

// A 32-byte key (Ed25519 signing key or X25519 tunnel key) held as its one canonical
// text: standard base64 with padding, 44 characters. Every instance is valid.
class PublicKey {
 public:
  static constexpr std::size_t rawSize = 32;

  // Throws TovelError::invalidKey unless the text decodes to 32 bytes that are not
  // all zero and encodes back to exactly the same text.
  explicit PublicKey(std::string_view base64);
  static PublicKey fromBase64(std::string_view base64) { return PublicKey(base64); }

  const std::string& base64() const { return base64_; }
  halcyra::Bytes rawBytes() const;
  // Lower-case hexadecimal SHA-256 of the raw bytes, 64 characters.
  std::string fingerprint() const;

  // JSON form: the base64 text. Reading validates it (invalidKey).
  nlohmann::json toJson() const;
  static PublicKey fromJson(const nlohmann::json& value);

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::string base64_;
};

std::ostream& operator<<(std::ostream& out, const PublicKey& key);

}  // namespace tovel

template <>
struct std::hash<tovel::PublicKey> {
  std::size_t operator()(const tovel::PublicKey& key) const noexcept {
    return std::hash<std::string>{}(key.base64());
  }
};
