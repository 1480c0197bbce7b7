#pragma once

#include <ostream>
#include <string>

#include "common/SecretBytes.h"

namespace tovel {

// The device key opened by the tunnel provider for one start. Move-only and wiped on
// release; no text it produces shows the bytes.
class TunnelStartKey {
 public:
  static constexpr const char* redacted = "TunnelStartKey(<private>)";

  explicit TunnelStartKey(halcyra::SecretBytes bytes) : bytes_(std::move(bytes)) {}

  const halcyra::SecretBytes& bytes() const { return bytes_; }

  std::string description() const { return redacted; }
  std::string debugDescription() const { return redacted; }

 private:
  halcyra::SecretBytes bytes_;
};

inline std::ostream& operator<<(std::ostream& out, const TunnelStartKey&) { return out << TunnelStartKey::redacted; }

}  // namespace tovel
