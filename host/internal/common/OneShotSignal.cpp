/*
 * Latches a flag under a mutex; both waits pass that flag as their predicate, so a raise that came
 * before the wait still counts.
 */
#include "host/internal/common/OneShotSignal.h"

namespace engine::common {

void OneShotSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    if (raised_) return;
    raised_ = true;
  }
  // Notified after unlocking, so woken threads need not queue behind this one.
  condition_.notify_all();
}

bool OneShotSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool OneShotSignal::wait(const Context& context) const {
  std::unique_lock lock(mutex_);
  return context.waitFor(condition_, lock, [this] { return raised_; });
}

bool OneShotSignal::waitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return condition_.wait_for(lock, timeout, [this] { return raised_; });
}

}  // namespace engine::common
