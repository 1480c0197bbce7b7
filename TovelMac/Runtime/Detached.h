#pragma once

// A blocking call (an engine C function) on a thread of its own, awaited by a task:
//
//   char* reply = co_await co::runDetached([&] { return zqBootstrapRequest(handle, path, body, size); });
//
// The task resumes on its main context with the result or the call's exception. As
// with a detached task, cancelling the awaiting task does not end the wait: the call
// cannot be interrupted, so the task sees its result and checks afterwards. Anything
// the call uses by reference must outlive it; the awaiting frame does.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel::co {

// Detached calls started and not yet resumed on their main context, so that a test on
// virtual time can wait for them before it moves the clock on.
class DetachedCalls {
 public:
  static long inFlight() noexcept { return inFlight_.load(std::memory_order_acquire); }

 protected:
  static void started() noexcept { inFlight_.fetch_add(1, std::memory_order_acq_rel); }
  static void resumed() noexcept { inFlight_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  static inline std::atomic<long> inFlight_{0};
};

template <typename Call>
class Detached : private DetachedCalls {
 public:
  using Result = std::invoke_result_t<Call&>;

  explicit Detached(Call call) : call_(std::move(call)) {}

  bool await_ready() const noexcept { return false; }
  template <TaskPromise Promise>
  void await_suspend(std::coroutine_handle<Promise> awaiting) {
    auto outcome = outcome_;
    MainContextRef context(environmentOf(awaiting).context);
    started();
    started_ = true;
    std::thread([call = std::move(call_), outcome, context = std::move(context), awaiting]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          call();
          outcome->value.emplace(true);
        } else {
          outcome->value.emplace(call());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      // The thread touches nothing after posting: the resumed task may end its frame.
      // What the call and its result hold ends here too, not later beside the task.
      { [[maybe_unused]] auto finished = std::move(call); }
      outcome.reset();
      postResume(context.get(), awaiting);
    }).detach();
  }
  Result await_resume() {
    if (std::exchange(started_, false)) resumed();
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    if constexpr (!std::is_void_v<Result>) return std::move(*outcome_->value);
  }

 private:
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    std::exception_ptr error;
  };
  Call call_;
  bool started_ = false;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
  AwaiterCount count_;
};

template <typename Call>
Detached<std::decay_t<Call>> runDetached(Call&& call) {
  return Detached<std::decay_t<Call>>(std::forward<Call>(call));
}

}  // namespace tovel::co
