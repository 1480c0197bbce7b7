/*
 * Maps each listed NetError to a fixed phrase. The views refer to string literals, so they stay
 * valid; a value outside the list falls through the switch to the last return.
 */
#include "host/internal/netstack/NetError.h"

namespace engine::netstack {

std::string_view describe(NetError error) {
  switch (error) {
    case NetError::none:
      return "no error";
    case NetError::closed:
      return "closed connection";
    case NetError::cancelled:
      return "cancelled";
    case NetError::deadlineExceeded:
      return "deadline exceeded";
    case NetError::refused:
      return "connection refused";
    case NetError::reset:
      return "connection reset";
    case NetError::timedOut:
      return "connection timed out";
    case NetError::unreachable:
      return "network unreachable";
  }
  return "unknown error";
}

}  // namespace engine::netstack
