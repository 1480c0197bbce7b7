#pragma once

// Awaiting a GLib asynchronous call (GIO, libsecret, WebKitGTK):
//
//   std::string secret = co_await co::gAsync<std::string>(
//       [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
//         secret_password_lookupv(schema, attributes, cancellable, callback, data);
//       },
//       [](GObject*, GAsyncResult* result) {
//         GError* error = nullptr;
//         gchar* text = secret_password_lookup_finish(result, &error);
//         throwIfError(error);
//         ...
//       });
//
// The call starts with the task's main context as the thread default, so its callback
// comes back there; `finish` runs in that callback. Cancelling the task cancels the
// call's GCancellable; when the call then fails, the task sees CancellationError. A call
// that completed anyway returns its result.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <gio/gio.h>

#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/Runtime/GLibError.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/Runtime/Wakeup.h"

namespace tovel::co {

using GAsyncStart = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

template <typename T>
class GAsyncCall {
 public:
  using Finish = std::function<T(GObject*, GAsyncResult*)>;

  GAsyncCall(GAsyncStart start, Finish finish)
      : start_(std::move(start)), state_(std::make_shared<State>(std::move(finish))) {}

  bool await_ready() const noexcept { return false; }
  template <TaskPromise Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    TaskEnvironment& environment = environmentOf(awaiting);
    token_ = environment.stop.get_token();
    if (token_.stop_requested()) {
      state_->error = std::make_exception_ptr(CancellationError());
      return false;
    }
    state_->wakeup = std::make_shared<Wakeup>(environment.context.get(), awaiting);
    GCancellable* cancellable = state_->cancellable.get();
    cancel_.emplace(token_, std::function<void()>([cancellable] { g_cancellable_cancel(cancellable); }));
    g_main_context_push_thread_default(environment.context.get());
    // The callback owns one reference to the state until it has run.
    start_(cancellable, &GAsyncCall::completed, new std::shared_ptr<State>(state_));
    g_main_context_pop_thread_default(environment.context.get());
    return true;
  }
  T await_resume() {
    cancel_.reset();
    if (state_->error) {
      if (token_.stop_requested()) {
        try {
          std::rethrow_exception(state_->error);
        } catch (const GLibError& error) {
          if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) throw CancellationError();
          throw;
        }
      }
      std::rethrow_exception(state_->error);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  struct State {
    explicit State(Finish finishing) : finish(std::move(finishing)), cancellable(g_cancellable_new(), g_object_unref) {}
    Finish finish;
    std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable;
    std::shared_ptr<Wakeup> wakeup;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };

  static void completed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(data));
    State& state = **owned;
    try {
      if constexpr (std::is_void_v<T>) {
        state.finish(source, result);
        state.value.emplace(true);
      } else {
        state.value.emplace(state.finish(source, result));
      }
    } catch (...) {
      state.error = std::current_exception();
    }
    state.wakeup->fire(Wakeup::Cause::event);
  }

  GAsyncStart start_;
  std::shared_ptr<State> state_;
  std::stop_token token_;
  CancelRegistration cancel_;
  AwaiterCount count_;
};

template <typename T>
GAsyncCall<T> gAsync(GAsyncStart start, typename GAsyncCall<T>::Finish finish) {
  return GAsyncCall<T>(std::move(start), std::move(finish));
}

}  // namespace tovel::co
