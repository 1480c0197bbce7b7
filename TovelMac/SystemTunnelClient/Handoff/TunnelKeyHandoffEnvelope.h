#pragma once

#include <cstdint>

#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// The application's answer to an offer: its one-time X25519 public key and the device
// key sealed with AES-256-GCM in the combined form (nonce, ciphertext, tag).
struct TunnelKeyHandoffEnvelope {
  std::int64_t version = 1;
  halcyra::Uuid challenge;
  halcyra::Bytes publicKey;
  halcyra::Bytes sealed;

  // Sorted keys, upper-case UUID, padded base64, "/" escaped.
  halcyra::Bytes canonicalEncoding() const;
  // Every member required, other members ignored; the decoder's error otherwise.
  static TunnelKeyHandoffEnvelope decode(halcyra::ByteSpan bytes);

  friend bool operator==(const TunnelKeyHandoffEnvelope&, const TunnelKeyHandoffEnvelope&) = default;
};

}  // namespace tovel
