#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"

namespace engine::traversal {

using ConnectionProof = std::array<std::uint8_t, 32>;

// The proof with which a device answers a signed challenge: HMAC-SHA256 under a key
// derived from X25519(private key, peer key), over SHA-256(payload) || SHA-256(bound).
// The signature takes no part. Fails with shop_introduction_unavailable.
common::Result<ConnectionProof> IntroductionProof(halcyra::ByteSpan privateKey, std::string_view peerKey,
                                                  halcyra::ByteSpan payload, halcyra::ByteSpan signature,
                                                  halcyra::ByteSpan bound);

}  // namespace engine::traversal
