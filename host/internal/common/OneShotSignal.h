#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/internal/common/Context.h"

namespace engine::common {

// Raised once and then stays raised; any number of threads may wait for it.
class OneShotSignal {
 public:
  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  // Later calls do nothing.
  void raise();
  bool raised() const;

  // True once raised; false when the context ends first.
  bool wait(const Context& context) const;
  // True once raised; false when the time passes first.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any condition_;
  bool raised_ = false;
};

}  // namespace engine::common
