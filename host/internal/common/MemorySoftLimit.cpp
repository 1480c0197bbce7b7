#include "host/internal/common/MemorySoftLimit.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace engine::common {
namespace {

// Less newly free memory than this is not worth a trim's walk through the arenas.
constexpr std::int64_t worthReturning = 1 << 20;
// A walk is followed by at least this many times its cost without another: about 1 %.
constexpr int walkPacing = 100;
// And a trim by this many times its own: a tenth.
constexpr int trimPacing = 10;

// Anonymous resident and not in use: free pages that did not go back and anonymous
// mappings of others than the allocator, less what is in use but was never touched, which
// is not resident. Only its changes tell anything.
std::int64_t idle(std::size_t resident, const Allocator::Usage& usage) {
  return static_cast<std::int64_t>(resident) - static_cast<std::int64_t>(usage.inUse());
}

}  // namespace

std::chrono::steady_clock::duration threadProcessorTime() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

MemorySoftLimit::MemorySoftLimit(std::size_t limit, std::shared_ptr<Allocator> allocator)
    : MemorySoftLimit(limit, std::move(allocator), Clocks{}) {}

MemorySoftLimit::MemorySoftLimit(std::size_t limit, std::shared_ptr<Allocator> allocator, Clocks clocks)
    : limit_(limit), allocator_(std::move(allocator)), clocks_(std::move(clocks)) {}

MemorySoftLimit::Check MemorySoftLimit::enforce() {
  std::lock_guard lock(mutex_);
  ++counts_.checks;
  Check check;
  check.resident = allocator_->anonymousResident();
  if (check.resident <= limit_ || clocks_.now() < nextWalk_) return check;
  ++counts_.walks;
  const auto walkStart = clocks_.threadTime();
  const Allocator::Usage usage = allocator_->usage();
  const auto walkCost = clocks_.threadTime() - walkStart;
  check.usage = usage;
  const std::int64_t idleNow = idle(check.resident, usage);
  const bool first = !idleMark_;
  idleMark_ = first ? idleNow : std::min(*idleMark_, idleNow);
  Clock::duration trimCost{};
  if (!first && usage.held > limit_ && idleNow - *idleMark_ >= worthReturning) {
    const auto trimStart = clocks_.threadTime();
    allocator_->trim();
    trimCost = clocks_.threadTime() - trimStart;
    ++counts_.trims;
    idleMark_ = idle(allocator_->anonymousResident(), usage);
    check.trimmed = true;
  }
  nextWalk_ = clocks_.now() + walkPacing * walkCost + trimPacing * trimCost;
  return check;
}

MemorySoftLimit::Counts MemorySoftLimit::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace engine::common
