#pragma once

// Posting work onto a GLib main context from any thread:
//
//   co::post(context, [] { ... });   // runs later, in that context's loop, never inline
//
// Every resumption of a task goes through here, so a resumed task never runs inside
// the caller's lock or on the caller's thread.

#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

#include <glib.h>

namespace tovel::co {

// Owns one reference to a main context.
class MainContextRef {
 public:
  MainContextRef() = default;
  explicit MainContextRef(GMainContext* context) : context_(context != nullptr ? g_main_context_ref(context) : nullptr) {}
  MainContextRef(const MainContextRef& other) : MainContextRef(other.context_) {}
  MainContextRef& operator=(const MainContextRef& other) {
    MainContextRef copy(other);
    std::swap(context_, copy.context_);
    return *this;
  }
  MainContextRef(MainContextRef&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
  MainContextRef& operator=(MainContextRef&& other) noexcept {
    std::swap(context_, other.context_);
    return *this;
  }
  ~MainContextRef() {
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_ = nullptr;
};

// Queues `work` on `context`; it runs in a later iteration of that context, even when
// the caller already runs in it.
void post(GMainContext* context, std::function<void()> work);

// Queues the resumption of a suspended coroutine.
void postResume(GMainContext* context, std::coroutine_handle<> handle);

// Runs `context` until `done()` holds; the calling thread must be able to own the
// context (tests, command-line modes). It blocks while nothing is ready, so `done()`
// must turn true in work that the context dispatches.
void iterateUntil(GMainContext* context, const std::function<bool()>& done);

// Dispatches whatever is ready now without blocking; returns after the context ran dry.
void drain(GMainContext* context);

}  // namespace tovel::co
