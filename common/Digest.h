#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/Bytes.h"
#include "common/SecretBytes.h"

namespace halcyra {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteSpan bytes);
std::string sha256LowerHex(ByteSpan bytes);
Sha256Digest hmacSha256(ByteSpan key, ByteSpan message);
// Only for protocols that fix it (STUN MESSAGE-INTEGRITY); never for anything new.
using Sha1Digest = std::array<std::uint8_t, 20>;
Sha1Digest hmacSha1(ByteSpan key, ByteSpan message);
// RFC 5869 extract-and-expand; length at most 255 * 32.
SecretBytes hkdfSha256(ByteSpan inputKey, ByteSpan salt, ByteSpan info, std::size_t length);

}  // namespace halcyra
