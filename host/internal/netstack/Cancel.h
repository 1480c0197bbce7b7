#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "host/internal/netstack/NetError.h"

namespace engine::netstack {

// What may end a blocking call early: a stop request or a deadline.
struct Cancel {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Waits on `changed` until `ready()` holds, the stop is requested or the deadline
// passes. Returns none when ready() holds.
template <typename Predicate>
NetError waitFor(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock, const Cancel& cancel,
                 Predicate ready) {
  bool done = cancel.deadline ? changed.wait_until(lock, cancel.stop, *cancel.deadline, ready)
                              : changed.wait(lock, cancel.stop, ready);
  if (done) return NetError::none;
  return cancel.stop.stop_requested() ? NetError::cancelled : NetError::deadlineExceeded;
}

}  // namespace engine::netstack
