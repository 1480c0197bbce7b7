#pragma once

#include "host/internal/common/Error.h"

namespace engine::netstack::errors {

// Besides these, blocking calls end with the context's own error
// (common::errors::cancelled or common::errors::deadlineExceeded).
inline constexpr common::Error closedConnection{"closed_connection"};      // closed here, or its stack was
inline constexpr common::Error connectionRefused{"connection_refused"};    // the dial was answered with a reset
inline constexpr common::Error connectionReset{"connection_reset"};        // the peer reset an open connection
inline constexpr common::Error connectionTimedOut{"connection_timed_out"};  // retransmissions gave up
inline constexpr common::Error networkUnreachable{"network_unreachable"};  // no route, or no room for a connection

}  // namespace engine::netstack::errors
