#include "host/internal/common/MemorySoftLimit.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace engine::common {
namespace {

// Less newly free memory than this is not worth a trim's walk through the arenas.
constexpr std::int64_t worthReturning = 1 << 20;
// A trim is followed by at least this many times its cost without another.
constexpr int pacing = 10;

// Resident and not in use: libraries and free pages that did not go back, less what is in
// use but was never touched, which is not resident. Only its changes tell anything.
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
  check.resident = allocator_->resident();
  if (check.resident <= limit_ || clocks_.now() < nextTrim_) return check;
  ++counts_.walks;
  const Allocator::Usage usage = allocator_->usage();
  check.usage = usage;
  const std::int64_t idleNow = idle(check.resident, usage);
  idleMark_ = std::min(idleMark_, idleNow);
  if (usage.held <= limit_ || idleNow - idleMark_ < worthReturning) return check;
  const auto start = clocks_.threadTime();
  allocator_->trim();
  nextTrim_ = clocks_.now() + pacing * (clocks_.threadTime() - start);
  ++counts_.trims;
  idleMark_ = idle(allocator_->resident(), usage);
  check.trimmed = true;
  return check;
}

MemorySoftLimit::Counts MemorySoftLimit::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace engine::common
