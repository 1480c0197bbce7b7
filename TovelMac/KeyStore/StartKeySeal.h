#pragma once

#include <functional>

#include "TovelCore/Session/TunnelProfile.h"
#include "common/Bytes.h"

namespace tovel {

// The application side of the start-key hand-over: seals the 32 raw bytes of the
// device key for the tunnel provider that sent the offer, bound to the profile being
// started, and returns the envelope's JSON bytes. Its errors pass through the key store.
using StartKeySeal = std::function<halcyra::Bytes(halcyra::ByteSpan key, const TunnelProfile& profile, halcyra::ByteSpan offer)>;

}  // namespace tovel
