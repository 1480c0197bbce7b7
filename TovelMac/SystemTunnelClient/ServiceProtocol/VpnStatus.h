#pragma once

#include <cstdint>

namespace tovel {

// A tunnel's status as the service reports it; the numbers travel in the protocol.
enum class VpnStatus : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

}  // namespace tovel
