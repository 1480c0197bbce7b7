#include "TovelMac/Runtime/Spawn.h"

namespace tovel::co {

namespace {

// The frame that owns a spawned body: eager, and gone as soon as the body ends.
class RootTask {
 public:
  class promise_type : public PromiseBase {
   public:
    RootTask get_return_object() noexcept { return RootTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
  std::coroutine_handle<promise_type> handle;

 private:
  explicit RootTask(std::coroutine_handle<promise_type> started) : handle(started) {}
};

RootTask runRoot(Task<void> body, std::shared_ptr<TaskHandle::State> state) {
  try {
    co_await std::move(body);
  } catch (...) {
    // Nobody awaits a spawned task: its error, a cancellation included, ends here.
  }
  state->finished.store(true, std::memory_order_release);
}

}  // namespace

void TaskHandle::cancel() const {
  if (state_) state_->environment->stop.request_stop();
}

bool TaskHandle::isCancelled() const { return state_ && state_->environment->stop.stop_requested(); }

bool TaskHandle::isFinished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

TaskHandle spawn(GMainContext* context, Task<void> body) {
  auto state = std::make_shared<TaskHandle::State>();
  state->environment = std::make_shared<TaskEnvironment>(context);
  RootTask root = runRoot(std::move(body), state);
  root.handle.promise().environment = state->environment;
  postResume(context, root.handle);
  return TaskHandle(std::move(state));
}

}  // namespace tovel::co
