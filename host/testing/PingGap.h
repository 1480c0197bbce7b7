#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/testing/Netns.h"

namespace engine::testing {

// Pings the destination from the namespace every 0.2 s; once replies come, runs
// `change`, then keeps pinging for `after`. The longest wait between two replies from
// the change on (the last one to the end counts too); none when no reply came before
// the change.
std::optional<std::chrono::duration<double>> longestPingGap(const NetworkNamespace& from,
                                                            const std::string& destination,
                                                            const std::function<void()>& change,
                                                            std::chrono::seconds after);

}  // namespace engine::testing
