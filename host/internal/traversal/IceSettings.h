#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/internal/traversal/IceAgent.h"

namespace engine::traversal {

// What the direct path is given: the two public STUN servers and the agent's timers.
struct IceSettings {
  // "host:port" texts; the build setting TOVEL_STUN_SERVERS gives the default.
  std::vector<std::string> stunServers;
  // The agent of either side; the host side changes three of them (hostAgentSettings).
  IceAgentSettings agent;
  milliseconds mappingRefreshInterval{10000};
  milliseconds mappingQueryTimeout{2000};
  // Host candidates on these addresses instead of the interfaces' (loopback tests).
  std::optional<std::vector<std::array<std::uint8_t, 4>>> hostAddresses;

  static IceSettings defaults();
};

// The host waits for hours and checks every second, with no limit worth the name on
// the requests per pair.
IceAgentSettings hostAgentSettings(IceAgentSettings base);

// Every IPv4 address of a "host:port" text (numeric port), in resolver order.
std::vector<IceEndpoint> resolveIPv4(const std::string& server);

}  // namespace engine::traversal
