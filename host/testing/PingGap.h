#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"

namespace engine::testing {

// ping -D every 0.2 s from a namespace, for as long as the object lives.
class PingLog {
 public:
  PingLog(const NetworkNamespace& from, const std::string& destination);
  // The wall-clock times (seconds since the epoch) of the replies so far.
  std::vector<double> replies() const;
  static double wallNow();

 private:
  TempDir dir_;
  std::string log_;
  ChildProcess ping_;
};

// Pings the destination from the namespace; once replies come, runs `change`, then keeps
// pinging for `after`. The longest wait between two replies from the change on (the
// last one to the end counts too); none when no reply came before the change.
std::optional<std::chrono::duration<double>> longestPingGap(const NetworkNamespace& from,
                                                            const std::string& destination,
                                                            const std::function<void()>& change,
                                                            std::chrono::seconds after);

}  // namespace engine::testing
