#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovelPlatform/SocketAddress.h"

namespace tovel::platform {

// What one pass over the kernel's route dump (rtnetlink, every table) looks for: a route
// to exactly `destination` that leaves through an interface whose name begins with
// `prefix`, by its output interface or by any of its multipath next hops.
struct RouteQuery {
  HostAddress destination;
  std::string_view prefix;
  // The name of an interface index, none when there is no such interface.
  std::function<std::optional<std::string>(std::uint32_t index)> interfaceName;
  // The dump request's sequence number and the socket's port: every answer carries both.
  std::uint32_t sequence = 0;
  std::uint32_t portID = 0;
};

enum class RouteDumpStep {
  more,      // the chunk was read whole, the dump goes on
  found,     // a matching route
  finished,  // the dump ended without one
  failed,    // malformed, an error message, or an interrupted dump
};

// One datagram of the dump: whole netlink messages, nothing left over.
RouteDumpStep scanRouteDumpChunk(std::span<const std::uint8_t> chunk, const RouteQuery& query);

// The bytes of the next datagram into the buffer, or none when receiving failed.
using ReceiveRouteChunk = std::function<std::optional<std::size_t>(std::span<std::uint8_t> buffer)>;

// The dump takes at most this many bytes in all; a larger one fails the check.
inline constexpr std::size_t routeDumpLimit = 16 * 1024 * 1024;

// Reads datagrams until the dump ends: 1 found, 0 not found, -1 failed (receiving,
// a malformed datagram, an end never reached within routeDumpLimit bytes).
int scanRouteDump(const ReceiveRouteChunk& receive, const RouteQuery& query);

}  // namespace tovel::platform
