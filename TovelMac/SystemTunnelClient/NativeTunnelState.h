#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// The tunnel provider's answer to "state": which tunnel runs and how it fares.
struct NativeTunnelState {
  static constexpr std::int64_t currentVersion = 2;

  std::int64_t version = 0;
  halcyra::Uuid siteID;
  halcyra::Uuid attempt;
  halcyra::Uuid deviceID;
  halcyra::Uuid memberID;
  PublicKey hostPublicKey;
  std::int64_t handshake = 0;  // Unix seconds of the last completed handshake
  std::int64_t receivedBytes = 0;
  std::int64_t sentBytes = 0;

  // All nine members required, others ignored; invalidKey for a host key that is not
  // canonical base64 of 32 bytes, DecodingError for anything else that does not read.
  static NativeTunnelState fromJson(const nlohmann::json& value);
  static NativeTunnelState decode(halcyra::ByteSpan reply);

  friend bool operator==(const NativeTunnelState&, const NativeTunnelState&) = default;
};

}  // namespace tovel
