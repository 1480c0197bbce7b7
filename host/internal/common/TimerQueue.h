#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace engine::common {

// Runs callbacks at their due times on one thread of its own. Callbacks must be short:
// they delay every later timer of the queue; and they must not throw.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  TimerQueue();
  // Stops the thread; callbacks that have not run are dropped.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  TimerId schedule(Clock::time_point due, std::function<void()> callback);
  TimerId scheduleAfter(Clock::duration delay, std::function<void()> callback);

  // True when the timer was removed before it ran. When its callback is running on the
  // queue's thread, waits until it has returned (unless called from that callback), so
  // that afterwards the callback neither runs nor will run.
  bool cancel(TimerId id);

  // One queue for the whole process, never destroyed (contexts' deadlines use it).
  static TimerQueue& shared();

 private:
  using Key = std::pair<Clock::time_point, TimerId>;

  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable finished_;
  std::map<Key, std::function<void()>> due_;
  std::unordered_map<TimerId, Clock::time_point> byId_;
  TimerId nextId_ = 1;
  TimerId running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace engine::common
