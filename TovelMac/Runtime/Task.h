#pragma once

// Lazy coroutine tasks on a GLib main context.
//
//   co::Task<int> fetch() { co_await clock.sleepFor(1s); co_return 42; }
//   co::Task<void> run() {
//     int value = co_await fetch();        // starts fetch, resumes here when it ends
//     co_await co::checkCancelled();      // throws CancellationError once cancelled
//   }
//   co::TaskHandle handle = co::spawn(context, run());  // starts in a later iteration
//   handle.cancel();
//
// A task starts only when awaited or spawned, carries its exception to its awaiter and
// shares the cancellation of the spawned task that awaits it. Awaiters find the
// current task's context and cancellation through the awaiting coroutine's promise,
// so every awaiter here is only for use inside a Task. Exceptions of a spawned task
// that nobody awaits are dropped, as are cancellations.
//
// g++ 12 destroys some temporaries of a statement that contains a co_await twice: a
// braced aggregate awaiter, and equally a lambda that captures something with a
// destructor (a shared_ptr, a string, a slot), anywhere in that statement. So every
// awaiter here is a class with a constructor, made by a function, and such a lambda
// is named in a statement of its own first:
//
//   auto call = [name = std::string(path)] { return engineCall(name.c_str()); };
//   co_await co::runDetached(std::move(call));     // not runDetached([name = ...] {...})
//
// Lambdas capturing only references, pointers or numbers are safe inline.

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <glib.h>

#include "TovelMac/Runtime/MainContext.h"

namespace tovel::co {

// What every task of one spawn shares.
struct TaskEnvironment {
  explicit TaskEnvironment(GMainContext* mainContext) : context(mainContext) {}
  MainContextRef context;
  std::stop_source stop;
};

// Counts the awaiters of this runtime that are alive, so tests can show that none is
// destroyed twice or left behind.
class AwaiterCount {
 public:
  AwaiterCount() noexcept { live_.fetch_add(1, std::memory_order_relaxed); }
  AwaiterCount(const AwaiterCount&) noexcept : AwaiterCount() {}
  AwaiterCount& operator=(const AwaiterCount&) noexcept = default;
  ~AwaiterCount() { live_.fetch_sub(1, std::memory_order_relaxed); }
  static long live() noexcept { return live_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<long> live_{0};
};

class PromiseBase {
 public:
  std::shared_ptr<TaskEnvironment> environment;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  class FinalAwaiter {
   public:
    FinalAwaiter() noexcept = default;
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept {
      std::coroutine_handle<> next = finished.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return FinalAwaiter(); }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename Promise>
concept TaskPromise = std::derived_from<Promise, PromiseBase>;

// The environment of the task that suspends in an awaiter.
template <TaskPromise Promise>
TaskEnvironment& environmentOf(std::coroutine_handle<Promise> handle) {
  return *handle.promise().environment;
}

template <typename T>
class Task;

namespace detail {

template <typename T>
class ValuePromise : public PromiseBase {
 public:
  template <typename Value>
    requires std::convertible_to<Value&&, T>
  void return_value(Value&& value) {
    value_.emplace(std::forward<Value>(value));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

class VoidPromise : public PromiseBase {
 public:
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  class promise_type : public std::conditional_t<std::is_void_v<T>, detail::VoidPromise, detail::ValuePromise<T>> {
   public:
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  class Awaiter {
   public:
    explicit Awaiter(Handle handle) noexcept : handle_(handle) {}
    bool await_ready() const noexcept { return false; }
    template <TaskPromise Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
      handle_.promise().environment = awaiting.promise().environment;
      handle_.promise().continuation = awaiting;
      return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

   private:
    Handle handle_;
    AwaiterCount count_;
  };

  // The task runs to its end while the awaiting task is suspended; its frame goes with
  // this Task object.
  Awaiter operator co_await() & noexcept { return Awaiter(handle_); }
  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }

  // For spawn: hands the frame over.
  Handle release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Handle handle_;
};

}  // namespace tovel::co
