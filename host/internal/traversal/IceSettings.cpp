/*
 * Supplies what the direct path is configured with: the default STUN list, split at the commas of
 * a build-time string, the host side's slower and longer-lived agent timers, and the lookup from a
 * "host:port" text to endpoints. A text that is malformed or does not resolve gives an empty list,
 * not an error.
 */
#include "host/internal/traversal/IceSettings.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <sstream>

#ifndef TOVEL_STUN_SERVERS
#error "the build gives TOVEL_STUN_SERVERS"
#endif

namespace engine::traversal {

IceSettings IceSettings::defaults() {
  IceSettings settings;
  std::istringstream list(TOVEL_STUN_SERVERS);
  for (std::string server; std::getline(list, server, ',');) {
    if (!server.empty()) settings.stunServers.push_back(server);
  }
  return settings;
}

IceAgentSettings hostAgentSettings(IceAgentSettings base) {
  base.failedTimeout = std::chrono::hours(4);
  base.checkInterval = milliseconds(1000);
  base.maxBindingRequests = 65535;
  return base;
}

std::vector<IceEndpoint> resolveIPv4(const std::string& server) {
  std::vector<IceEndpoint> out;
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return out;
  const std::string host = server.substr(0, colon);
  const std::string port = server.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  // A service name such as "stun" in place of the port makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto endpoint = IceEndpoint::fromSockaddr(*reinterpret_cast<const sockaddr_in*>(entry->ai_addr));
    // Port 0 is no destination a datagram can be sent to.
    if (endpoint.port != 0) out.push_back(endpoint);
  }
  return out;
}

}  // namespace engine::traversal
