#pragma once

#include <cstddef>
#include <mutex>

namespace engine::common {

// A soft limit on the process's resident memory: below it the allocator keeps freed
// memory for reuse as it likes; past it, the free memory of every arena goes back to
// the system at each check, and the top of the heap as soon as a free leaves 1 MiB
// there.
class MemorySoftLimit {
 public:
  // The engine's: 128 MiB.
  static constexpr std::size_t engineLimit = 134217728;
  static MemorySoftLimit& engine();

  explicit MemorySoftLimit(std::size_t limit) : limit_(limit) {}

  struct Check {
    std::size_t residentBefore = 0;
    std::size_t residentAfter = 0;
    bool trimmed = false;
  };
  // Cheap enough for a timer tick below the limit (one read of the resident size).
  Check enforce();

  std::size_t limit() const { return limit_; }
  // The process's resident size now, in bytes (0 when it cannot be read).
  static std::size_t residentBytes();

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  bool eager_ = false;
};

}  // namespace engine::common
