#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tovel {

// A tunnel's status as the service reports it and the platform seam shows it; the
// numbers travel in the protocol and stand in reports.
enum class VpnStatus : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// Invalid and disconnected are down; every other status is still running.
constexpr bool isDown(VpnStatus status) { return status == VpnStatus::invalid || status == VpnStatus::disconnected; }

std::string_view rawValue(VpnStatus status);
std::ostream& operator<<(std::ostream& out, VpnStatus status);

}  // namespace tovel
