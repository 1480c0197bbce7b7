#pragma once

#include <cstddef>
#include <string_view>

namespace engine::netstack {

enum class NetError {
  none,
  closed,            // the connection or its stack was closed here
  cancelled,         // the caller's cancellation fired
  deadlineExceeded,  // the caller's deadline passed
  refused,           // the peer answered the dial with a reset
  reset,             // the peer reset an open connection
  timedOut,          // the peer stopped answering (retransmissions gave up)
  unreachable,       // no route, or the stack cannot take a connection now
};

std::string_view describe(NetError error);

// A byte count, or the error that ended the operation. A read that returns zero
// bytes without error has reached the end of the peer's stream.
struct IoResult {
  std::size_t bytes = 0;
  NetError error = NetError::none;
  bool ok() const { return error == NetError::none; }
};

}  // namespace engine::netstack
