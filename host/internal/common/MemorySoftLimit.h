#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/internal/common/ProcessAllocator.h"

namespace engine::common {

// A soft limit on the memory that the process's allocator has handed out: in use, not
// resident, since the resident size also counts shared libraries and mappings that no
// allocator can give back. Below the limit the allocator is left alone. A check that
// finds more in use gives the allocator's free memory back to the system once at least
// 1 MiB more is free than after the last time (memory given back stays free to the
// allocator, and is not walked again for nothing), and so does each check after it, up
// to the first that finds memory in use back under the limit, which gives back what came
// free meanwhile. The allocator's own settings stay as they are: glibc ends its own
// tuning of them for good once one is set.
class MemorySoftLimit {
 public:
  explicit MemorySoftLimit(std::size_t limit, std::shared_ptr<Allocator> allocator = processAllocator());
  MemorySoftLimit(const MemorySoftLimit&) = delete;
  MemorySoftLimit& operator=(const MemorySoftLimit&) = delete;

  struct Check {
    Allocator::Usage usage;  // as the check found it
    bool trimmed = false;
  };
  // One read of the allocator's usage, and a trim when one is due. Thread-safe.
  Check enforce();

  std::size_t limit() const { return limit_; }
  struct Counts {
    std::uint64_t checks = 0;
    std::uint64_t trims = 0;
  };
  Counts counts() const;

 private:
  const std::size_t limit_;
  const std::shared_ptr<Allocator> allocator_;
  mutable std::mutex mutex_;
  bool reclaiming_ = false;
  // Free after the last trim, less what has been taken back into use since.
  std::size_t freeAfterTrim_ = 0;
  Counts counts_;
};

}  // namespace engine::common
