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
// A check first reads the anonymous resident size (the process's resident pages that no
// file backs), which costs no walk through the allocator; at or under the limit it does
// nothing more. Libraries and mapped files, which no trim gives back, do not count: a
// process resident far past the limit in them pays nothing. Over it, once a walk is due,
// it reads the allocator's figures (a walk through every arena, each locked meanwhile),
// and when the allocator holds more than the limit it gives the free memory back to the
// system, provided that at least 1 MiB more is resident and not in use than just after
// the last trim (or at any check since that found less). The first walk only records
// where the process stands: there is no trim before to tell what came free since. So past
// the limit, what comes free goes back tick after tick, until the allocator holds less
// than the limit, the process's anonymous resident size is back under it, or nothing
// worth returning is left.
//
// Every walk is paced by its own cost: the next is not due before a hundred times the
// walk's cost and ten times the trim's (if one followed) have passed since it ended, so
// walks take at most about 1 % of a core and trims a tenth. A cost is the processor time
// of the thread that made it, which leaves out the time it slept waiting for the arenas'
// locks while other threads allocated.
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
    std::size_t resident = 0;              // anonymous, as the check found it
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
  Clock::time_point nextWalk_ = Clock::time_point::min();
  // Anonymous resident less in use just after the last trim, or less when a check found
  // less; unset until the first walk.
  std::optional<std::int64_t> idleMark_;
  Counts counts_;
};

}  // namespace engine::common
