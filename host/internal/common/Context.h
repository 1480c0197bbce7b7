#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "host/internal/common/Error.h"

namespace engine::common {

// A cancellation context: it ends when cancelled, when its deadline passes or when its
// parent ends, and it then stays ended with one error (errors::cancelled or
// errors::deadlineExceeded). Copies share one context.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Callbacks registered with onDone; destroying one unregisters it (waiting for it
  // when it is running on another thread).
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

  // A context that never ends unless cancelled.
  static Context background();

  // Children end with this context, or earlier on their own.
  Context withCancel() const;
  // The earlier of the given deadline and this context's.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and its children with errors::cancelled; later calls do nothing.
  void cancel() const;

  bool done() const;
  // The error the context ended with, or nothing while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Ended when the context ends: wakes every wait that takes this token.
  std::stop_token token() const;

  // Blocks until the context has ended.
  void wait() const;
  // Sleeps for the duration; fails with the context's error when it ends first.
  Status sleep(Clock::duration duration) const;
  // The callback runs once when the context ends, on the thread that ends it, or at
  // once here when it has ended already. It must be short and must not throw.
  [[nodiscard]] Registration onDone(std::function<void()> callback) const;

  // Waits on a condition variable until the predicate holds or the context ends;
  // returns the predicate's last value.
  template <typename Lock, typename Predicate>
  bool waitFor(std::condition_variable_any& condition, Lock& lock, Predicate predicate) const {
    return condition.wait(lock, token(), std::move(predicate));
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace engine::common
