#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovel::provider {

// "address:port" ("[address]:port" for IPv6) for the WireGuard endpoint: a literal as
// it is, a host name through the system's resolver, bounded so that a silent resolver
// cannot hold a start past its deadline. The first address wins. NSURLErrorDomain
// -1003 (cannot find host) when nothing usable comes back in time.
std::string resolveEndpoint(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tovel::provider
