#pragma once

// A one-shot reply slot: the first resolution wins, from any thread.
//
//   co::ReplySlot<std::optional<Bytes>> slot;
//   auto timeout = clock.startBackgroundTimer(kind, deadline, [slot] { slot.resolve(std::nullopt); });
//   session.send(message, [slot](auto reply) { slot.resolve(std::move(reply)); });
//   std::optional<Bytes> reply = co_await slot.wait();
//
// A slot is a shared handle: copies resolve the same slot. One task waits on it; its
// resumption is posted to its main context, outside the slot's lock. Cancelling the
// waiting task does not end the wait: whoever wants that resolves the slot from a
// cancellation handler.

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel::co {

template <typename T>
class ReplySlot {
  struct State;

 public:
  ReplySlot() : state_(std::make_shared<State>()) {}

  // True for the call that resolved the slot; later calls change nothing.
  bool resolve(T value) const {
    std::coroutine_handle<> waiter;
    MainContextRef context;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      waiter = std::exchange(state_->waiter, nullptr);
      context = std::move(state_->context);
    }
    if (waiter) postResume(context.get(), waiter);
    return true;
  }

  bool isResolved() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  class Wait {
   public:
    explicit Wait(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool await_ready() const {
      std::lock_guard lock(state_->mutex);
      return state_->value.has_value();
    }
    template <TaskPromise Promise>
    bool await_suspend(std::coroutine_handle<Promise> awaiting) {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      if (state_->waiter) throw std::logic_error("a reply slot has one waiter");
      state_->waiter = awaiting;
      state_->context = MainContextRef(environmentOf(awaiting).context);
      return true;
    }
    T await_resume() {
      std::lock_guard lock(state_->mutex);
      return std::move(*state_->value);
    }

   private:
    std::shared_ptr<State> state_;
    AwaiterCount count_;
  };

  // Awaits the first resolution; its value is handed to the one waiter.
  Wait wait() const { return Wait(state_); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
    MainContextRef context;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovel::co
