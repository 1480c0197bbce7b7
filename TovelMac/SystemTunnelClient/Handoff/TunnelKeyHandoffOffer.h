#pragma once

#include <cstdint>
#include <string>

#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// What the tunnel provider offers for one start: a one-time X25519 public key, bound to
// the profile being started. Its canonical text is the associated data and the key
// derivation's info of the sealed key, so both processes must write it byte for byte
// alike.
struct TunnelKeyHandoffOffer {
  std::int64_t version = 1;
  halcyra::Uuid challenge;
  std::string binding;
  halcyra::Bytes publicKey;

  // Sorted keys, upper-case UUID, padded base64, "/" escaped.
  halcyra::Bytes canonicalEncoding() const;
  // Every member required, other members ignored; the decoder's error when one is
  // missing or of the wrong form. Sizes and values are the caller's to check.
  static TunnelKeyHandoffOffer decode(halcyra::ByteSpan bytes);

  friend bool operator==(const TunnelKeyHandoffOffer&, const TunnelKeyHandoffOffer&) = default;
};

}  // namespace tovel
