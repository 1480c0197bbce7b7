/*
 * Keeps timers in a map sorted by due time and then id, with a second map from id to due time so
 * that cancel can rebuild the key; both change together under the mutex. One thread sleeps until
 * the earliest entry is due, removes it and runs it unlocked, while running_ tells cancel which
 * callback to wait for.
 */
#include "host/internal/common/TimerQueue.h"

namespace engine::common {

// The thread member is declared last, so the state that run() uses is built before it starts.
TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

TimerQueue::TimerId TimerQueue::schedule(Clock::time_point due, std::function<void()> callback) {
  TimerId id;
  bool first;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    due_.emplace(Key{due, id}, std::move(callback));
    byId_.emplace(id, due);
    // Only a new earliest timer must cut the thread's sleep short; on equal due times the older id
    // stays first.
    first = due_.begin()->first.second == id;
  }
  if (first) changed_.notify_all();
  return id;
}

TimerQueue::TimerId TimerQueue::scheduleAfter(Clock::duration delay, std::function<void()> callback) {
  return schedule(Clock::now() + delay, std::move(callback));
}

bool TimerQueue::cancel(TimerId id) {
  std::function<void()> dropped;
  std::unique_lock lock(mutex_);
  const auto found = byId_.find(id);
  if (found != byId_.end()) {
    const auto entry = due_.find(Key{found->second, id});
    dropped = std::move(entry->second);
    due_.erase(entry);
    byId_.erase(found);
    lock.unlock();
    // The callback's captures are released outside the lock.
    return true;
  }
  // The queue's own thread must not wait here: running_ is cleared only after its callback
  // returns.
  if (std::this_thread::get_id() != thread_.get_id()) {
    finished_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

TimerQueue& TimerQueue::shared() {
  static TimerQueue* const queue = new TimerQueue();
  return *queue;
}

void TimerQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = due_.begin();
    // A copy: the entry may be cancelled while this thread waits.
    const Clock::time_point due = next->first.first;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    const TimerId id = next->first.second;
    std::function<void()> callback = std::move(next->second);
    due_.erase(next);
    byId_.erase(id);
    running_ = id;
    lock.unlock();
    callback();
    // Destroys the captures before running_ is cleared, so a cancel that waited returns after they
    // are gone.
    callback = nullptr;
    lock.lock();
    running_ = 0;
    finished_.notify_all();
  }
}

}  // namespace engine::common
