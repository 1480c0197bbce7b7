/*
 * Runs a task to its end while blocking the caller: a wrapper coroutine stores the value or the
 * exception in the caller's locals, and the context is iterated until that wrapper has finished.
 */
#pragma once

#include <optional>
#include <type_traits>

namespace tovel::co {

template <typename T>
T runToCompletion(GMainContext* context, Task<T> body, TaskHandle* handle) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  // Captures nothing: the references are parameters, kept in the coroutine frame, and point to
  // locals that outlive the loop below.
  auto wrapper = [](Task<T> inner, std::exception_ptr& failure, decltype(value)& out) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
      } else {
        out.emplace(co_await std::move(inner));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  };
  TaskHandle started = spawn(context, wrapper(std::move(body), error, value));
  if (handle != nullptr) *handle = started;
  iterateUntil(context, [&] { return started.isFinished(); });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace tovel::co
