/*
 * Keeps each context as a shared State holding one error and a stop source that wakes waiters and
 * runs callbacks. An end can come from cancel, the shared timer queue, the parent's stop callback
 * or a deadline check made on reading, and they all go through State::end, where the first error
 * wins. A child holds its parent alive, while the parent knows its children just through stop
 * callbacks.
 */
#include "host/internal/common/Context.h"

#include "host/internal/common/TimerQueue.h"

namespace engine::common {

struct Context::State {
  mutable std::mutex mutex;
  std::optional<Error> error;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::optional<TimerQueue::TimerId> deadlineTimer;
  std::shared_ptr<State> parent;
  // Last, so that it is unregistered before the rest of the state goes away.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  ~State() {
    if (deadlineTimer) TimerQueue::shared().cancel(*deadlineTimer);
  }

  void end(Error why) {
    {
      std::lock_guard lock(mutex);
      if (error) return;
      error = why;
    }
    // Requested after the lock is released, because stop callbacks run on this thread and a
    // child's callback calls currentError() on this state, which takes the same mutex. The error
    // is already stored, so whoever is woken can read it.
    source.request_stop();
  }

  std::optional<Error> currentError() {
    {
      std::lock_guard lock(mutex);
      if (error) return error;
    }
    // Exact even when the timer thread is a moment late.
    if (deadline && Clock::now() >= *deadline) {
      end(errors::deadlineExceeded);
      // Another thread may have cancelled between the two locks, so the stored error is read back
      // and not assumed to be deadlineExceeded.
      std::lock_guard lock(mutex);
      return error;
    }
    return std::nullopt;
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  const auto parentDeadline = state_->deadline;
  // A child cannot outlast its parent's deadline: with the parent due in 10 s, a request for 30 s
  // or for none gives 10 s, and one for 5 s stays 5 s.
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  child->deadline = deadline;
  child->parent = state_;
  // Raw pointers avoid a cycle, since the child owns this callback. They stay valid because the
  // child holds its parent and unregisters the link before its other members go.
  State* raw = child.get();
  State* parent = state_.get();
  // Runs at once when the parent has already ended.
  child->parentLink.emplace(state_->source.get_token(), std::function<void()>([raw, parent] {
                              raw->end(parent->currentError().value_or(errors::cancelled));
                            }));
  if (deadline) {
    // A weak pointer keeps a pending timer from holding an abandoned context alive until its
    // deadline.
    std::weak_ptr<State> weak = child;
    child->deadlineTimer = TimerQueue::shared().schedule(*deadline, [weak] {
      if (auto state = weak.lock()) state->end(errors::deadlineExceeded);
    });
  }
  return Context(std::move(child));
}

Context Context::withCancel() const { return derive(std::nullopt); }

Context Context::withDeadline(Clock::time_point deadline) const { return derive(deadline); }

Context Context::withTimeout(Clock::duration timeout) const {
  // The timeout is compared with the room left on the clock, because adding it first could
  // overflow.
  const auto now = Clock::now();
  // A timeout beyond the clock's range is no deadline at all.
  if (timeout > Clock::time_point::max() - now) return derive(std::nullopt);
  return derive(now + timeout);
}

void Context::cancel() const { state_->end(errors::cancelled); }

bool Context::done() const { return state_->currentError().has_value(); }

std::optional<Error> Context::err() const { return state_->currentError(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::stop_token Context::token() const { return state_->source.get_token(); }

void Context::wait() const {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  // The predicate is always false and nobody notifies this local condition, so the stop token
  // alone ends the wait.
  waitFor(condition, lock, [] { return false; });
}

Status Context::sleep(Clock::duration duration) const {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  condition.wait_for(lock, token(), duration, [] { return false; });
  // The context is asked afterwards, so one that ends just as the sleep finishes still reports its
  // error.
  if (auto error = err()) return *error;
  return {};
}

Context::Registration Context::onDone(std::function<void()> callback) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(callback));
}

}  // namespace engine::common
