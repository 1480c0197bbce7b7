#pragma once

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "TovelMac/Runtime/MainContext.h"

namespace tovel::co {

// The single resumption of one suspended task, shared with everyone who may cause it
// (its event, its cancellation): the first to fire posts it, later ones do nothing.
class Wakeup {
 public:
  enum class Cause { none, event, cancellation };

  Wakeup(GMainContext* context, std::coroutine_handle<> handle) : context_(context), handle_(handle) {}

  // From any thread; true for the call that posted the resumption.
  bool fire(Cause cause) {
    Cause expected = Cause::none;
    if (!cause_.compare_exchange_strong(expected, cause, std::memory_order_acq_rel)) return false;
    postResume(context_.get(), handle_);
    return true;
  }
  Cause cause() const { return cause_.load(std::memory_order_acquire); }

 private:
  MainContextRef context_;
  std::coroutine_handle<> handle_;
  std::atomic<Cause> cause_{Cause::none};
};

// A cancellation registration that wakes `wakeup`; kept in an awaiter while it waits.
using CancelRegistration = std::optional<std::stop_callback<std::function<void()>>>;

inline void wakeOnCancel(CancelRegistration& registration, const std::stop_token& token,
                         const std::shared_ptr<Wakeup>& wakeup) {
  registration.emplace(token, std::function<void()>([wakeup] { wakeup->fire(Wakeup::Cause::cancellation); }));
}

}  // namespace tovel::co
