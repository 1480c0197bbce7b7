#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <thread>
#include <vector>

namespace engine::wireguard::testing {

// The threads of this process now, by id.
std::set<pid_t> threadsOfThisProcess();

// Counts from outside, as a profiler would, how many threads of each group run at the
// same moment: every half millisecond it reads each thread's state and CPU time from
// /proc, and a thread counts when it is running (state R) and its CPU time has grown
// since the look before, so that one that only waits in the run queue does not.
class RunningThreadSampler {
 public:
  explicit RunningThreadSampler(std::vector<std::vector<pid_t>> groups);
  ~RunningThreadSampler();  // stops
  RunningThreadSampler(const RunningThreadSampler&) = delete;
  RunningThreadSampler& operator=(const RunningThreadSampler&) = delete;

  void stop();
  // After stop(): per group, how many samples saw 0, 1, 2, ... of its threads running.
  const std::vector<std::vector<std::size_t>>& histograms() const { return histograms_; }
  // After stop(): the CPU seconds the sampling itself took, to be left out of the
  // figures of the process it sampled.
  double ownCpuSeconds() const { return ownCpuSeconds_; }

 private:
  void run();

  struct Watched {
    int stat = -1;
    int schedstat = -1;
    unsigned long long cpuNanos = 0;
  };
  std::vector<std::vector<Watched>> groups_;
  std::vector<std::vector<std::size_t>> histograms_;
  double ownCpuSeconds_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace engine::wireguard::testing
