/*
 * Hands work to a GLib main context as one-shot sources, and turns a context's loop by hand for
 * callers that wait or drain.
 */
#include "TovelMac/Runtime/MainContext.h"

#include <utility>

namespace tovel::co {

namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post(GMainContext* context, std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // Default priority, not idle priority: a resumption must not wait behind every
  // other ready source.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns this heap copy: deleteWork frees it when the source is destroyed, even if it
  // never ran.
  g_source_set_callback(source, runOnce, new std::function<void()>(std::move(work)), deleteWork);
  g_source_attach(source, context);
  // The context holds its own reference after the attach.
  g_source_unref(source);
}

void postResume(GMainContext* context, std::coroutine_handle<> handle) {
  post(context, [handle] { handle.resume(); });
}

void iterateUntil(GMainContext* context, const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(context, TRUE);
}

void drain(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

}  // namespace tovel::co
