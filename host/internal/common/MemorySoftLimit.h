#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/internal/common/ProcessAllocator.h"

namespace engine::common {

// The processor time that the calling thread has used.
std::chrono::steady_clock::duration threadProcessorTime();

// A soft limit on the memory that the process's allocator holds from the system: its
// heaps and the blocks it mapped one by one, in use or free (glibc: arena + hblkhd).
//
// A check first reads the resident size, which costs no walk through the allocator; at
// or under the limit it does nothing more. Over it, once a trim is due, it reads the
// allocator's figures (a walk through every arena, each locked meanwhile), and when the
// allocator holds more than the limit it gives the free memory back to the system,
// provided that at least 1 MiB more is resident and not in use than just after the last
// trim (or at any check since that found less). So past the limit, what comes free goes
// back tick after tick, until the allocator holds less than the limit, the process's
// resident size is back under it, or nothing worth returning is left.
//
// A trim is due once ten times the last one's cost has passed since it ended, so trims
// take at most about a tenth of the time; no walk is made before then. Its cost is the
// processor time of the thread that made it, which leaves out the time it slept waiting
// for the arenas' locks while other threads allocated.
//
// The resident size, not the allocator's free figure, tells what came free since the
// last trim: memory taken back into use and freed again between two checks leaves the
// free figure as it was, and the resident size higher. The allocator's own settings stay
// as they are: glibc ends its own tuning of them for good once one is set.
class MemorySoftLimit {
 public:
  using Clock = std::chrono::steady_clock;
  struct Clocks {
    std::function<Clock::time_point()> now = Clock::now;
    std::function<Clock::duration()> threadTime = threadProcessorTime;
  };
  explicit MemorySoftLimit(std::size_t limit, std::shared_ptr<Allocator> allocator = processAllocator());
  MemorySoftLimit(std::size_t limit, std::shared_ptr<Allocator> allocator, Clocks clocks);
  MemorySoftLimit(const MemorySoftLimit&) = delete;
  MemorySoftLimit& operator=(const MemorySoftLimit&) = delete;

  struct Check {
    std::size_t resident = 0;              // as the check found it
    std::optional<Allocator::Usage> usage;  // when the check walked the allocator
    bool trimmed = false;
  };
  // One check, with a trim when one is due. Thread-safe.
  Check enforce();

  std::size_t limit() const { return limit_; }
  struct Counts {
    std::uint64_t checks = 0;
    std::uint64_t walks = 0;
    std::uint64_t trims = 0;
  };
  Counts counts() const;

 private:
  const std::size_t limit_;
  const std::shared_ptr<Allocator> allocator_;
  const Clocks clocks_;
  mutable std::mutex mutex_;
  Clock::time_point nextTrim_ = Clock::time_point::min();
  // Resident less in use just after the last trim, or less when a check found less.
  std::int64_t idleMark_ = 0;
  Counts counts_;
};

}  // namespace engine::common
