#pragma once

// Cooperative cancellation of the current task:
//
//   co_await co::checkCancelled();              // throws CancellationError once cancelled
//   if (co_await co::isCancelled()) { ... }
//   std::stop_token token = co_await co::cancellationToken();
//   co::CancellationHandler onCancel(token, [latch] { latch.cancel(); });
//   auto outcome = co_await latch.wait();   // the handler is removed when onCancel goes
//
// A cancellation handler may run on any thread (whichever cancels) and at once when
// the task is already cancelled; it must only post or resolve a latch. It is a plain
// object rather than an argument of a co_await, so its lambda is never a temporary of
// a co_await expression (see Task.h).

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel::co {

// Reads the awaiting task's cancellation without suspending it.
class CancellationQuery {
 public:
  CancellationQuery() noexcept = default;
  bool await_ready() const noexcept { return false; }
  template <TaskPromise Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    token_ = environmentOf(awaiting).stop.get_token();
    return false;
  }

 protected:
  std::stop_token token_;
  AwaiterCount count_;
};

class CheckCancelled : public CancellationQuery {
 public:
  CheckCancelled() noexcept = default;
  void await_resume() const {
    if (token_.stop_requested()) throw CancellationError();
  }
};

class IsCancelled : public CancellationQuery {
 public:
  IsCancelled() noexcept = default;
  bool await_resume() const noexcept { return token_.stop_requested(); }
};

class CurrentCancellationToken : public CancellationQuery {
 public:
  CurrentCancellationToken() noexcept = default;
  std::stop_token await_resume() const noexcept { return token_; }
};

inline CheckCancelled checkCancelled() noexcept { return CheckCancelled(); }
inline IsCancelled isCancelled() noexcept { return IsCancelled(); }
inline CurrentCancellationToken cancellationToken() noexcept { return CurrentCancellationToken(); }

// Registers `onCancel` for the cancellation behind `token` until it goes.
class CancellationHandler {
 public:
  CancellationHandler(const std::stop_token& token, std::function<void()> onCancel)
      : callback_(token, std::move(onCancel)) {}
  CancellationHandler(const CancellationHandler&) = delete;
  CancellationHandler& operator=(const CancellationHandler&) = delete;

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace tovel::co
