#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "host/testing/Netns.h"

namespace engine::wireguard::testing {

// The threads of this process now, by id.
std::set<pid_t> threadsOfThisProcess();

// How many threads of each group ran user-space code at the same moment, as a profile
// shows it: perf samples the threads' CPU clock in user mode only, 20000 times a second,
// so a thread in a system call or waiting does not count, and threads seen within the
// same 50 microseconds count as at once. The sampling costs the threads time of their
// own: measure throughput without it.
class UserCodeProfile {
 public:
  // Starts perf on the threads of every group; does nothing where perf cannot run.
  explicit UserCodeProfile(std::vector<std::vector<pid_t>> groups);
  ~UserCodeProfile();
  UserCodeProfile(const UserCodeProfile&) = delete;
  UserCodeProfile& operator=(const UserCodeProfile&) = delete;

  // Stops perf and counts; false when it recorded nothing.
  bool finish();
  // After finish(): per group, of the windows in which any of its threads ran user
  // code, how many had 1, 2, 3, ... of them (index = threads).
  const std::vector<std::vector<std::size_t>>& histograms() const { return histograms_; }

 private:
  std::vector<std::vector<pid_t>> groups_;
  std::vector<std::vector<std::size_t>> histograms_;
  std::string dataPath_;
  engine::testing::ChildProcess perf_;
};

}  // namespace engine::wireguard::testing
