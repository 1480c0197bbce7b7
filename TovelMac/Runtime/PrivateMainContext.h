#pragma once

// A main context of a test's own, the thread default while it lives:
//
//   co::PrivateMainContext main;
//   int value = co::runToCompletion(main.get(), compute());
//
// Leftover work is run before it goes, so no posted resumption outlives it.

#include <glib.h>

#include "TovelMac/Runtime/MainContext.h"

namespace tovel::co {

class PrivateMainContext {
 public:
  PrivateMainContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateMainContext() {
    drain(context_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateMainContext(const PrivateMainContext&) = delete;
  PrivateMainContext& operator=(const PrivateMainContext&) = delete;

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

}  // namespace tovel::co
