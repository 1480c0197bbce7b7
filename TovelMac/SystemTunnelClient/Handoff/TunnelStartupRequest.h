#pragma once

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartKey.h"

namespace tovel {

// What the provider's start routine receives once the key has been opened.
struct TunnelStartupRequest {
  TunnelProfile profile;
  TunnelStartKey key;
};

}  // namespace tovel
