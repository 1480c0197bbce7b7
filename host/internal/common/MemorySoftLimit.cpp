#include "host/internal/common/MemorySoftLimit.h"

#include <algorithm>
#include <utility>

namespace engine::common {
namespace {

// Less newly free memory than this is not worth a trim's walk through the arenas.
constexpr std::size_t worthReturning = 1 << 20;

}  // namespace

MemorySoftLimit::MemorySoftLimit(std::size_t limit, std::shared_ptr<Allocator> allocator)
    : limit_(limit), allocator_(std::move(allocator)) {}

MemorySoftLimit::Check MemorySoftLimit::enforce() {
  std::lock_guard lock(mutex_);
  ++counts_.checks;
  Check check{allocator_->usage(), false};
  freeAfterTrim_ = std::min(freeAfterTrim_, check.usage.free);
  const bool over = check.usage.inUse > limit_;
  const bool wasReclaiming = std::exchange(reclaiming_, over);
  if (!over && !wasReclaiming) return check;
  if (check.usage.free - freeAfterTrim_ < worthReturning) return check;
  allocator_->trim();
  ++counts_.trims;
  // What the trim took off the tops of the heaps leaves the free figure at the next check.
  freeAfterTrim_ = check.usage.free;
  check.trimmed = true;
  return check;
}

MemorySoftLimit::Counts MemorySoftLimit::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace engine::common
