#pragma once

// Starting a task on a main context, with a handle to cancel it:
//
//   co::TaskHandle slot = co::spawn(context, runConnection(epoch));
//   slot.cancel();      // wakes its sleep or wait at once; it ends at its next check
//   slot.isFinished();  // true once the body has ended, however it ended
//
// The body starts in a later iteration of the context, never inside spawn. Dropping
// the handle does not cancel the task.

#include <atomic>
#include <memory>
#include <stop_token>

#include <glib.h>

#include "TovelMac/Runtime/Task.h"

namespace tovel::co {

class TaskHandle {
 public:
  TaskHandle() = default;

  // From any thread, any number of times.
  void cancel() const;
  bool isCancelled() const;
  bool isFinished() const;

  struct State {
    std::shared_ptr<TaskEnvironment> environment;
    std::atomic<bool> finished{false};
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

TaskHandle spawn(GMainContext* context, Task<void> body);

// Runs `body` on `context` from a thread that can own it (tests, command-line modes)
// and returns its result or throws its error. `handle`, when given, receives the
// handle first, so a caller can cancel from another thread or from a timer.
template <typename T>
T runToCompletion(GMainContext* context, Task<T> body, TaskHandle* handle = nullptr);

}  // namespace tovel::co

#include "TovelMac/Runtime/SpawnImpl.h"
