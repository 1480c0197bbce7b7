/*
 * Keeps virtual time and a sorted map of timers under one mutex. advance steps through the due
 * timers up to its target; those that skipAhead passed wait for the next advance.
 */
#include "TovelMac/SystemTunnelClient/Handoff/testing/FakeTunnelClock.h"

namespace tovel::testsupport {

TunnelClock::Instant FakeTunnelClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t FakeTunnelClock::unixNow() const {
  std::lock_guard lock(mutex_);
  return unixNow_;
}

void FakeTunnelClock::callAt(Instant deadline, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  timers_.emplace(std::pair{deadline, nextOrder_++}, std::move(callback));
}

void FakeTunnelClock::advance(Duration by) {
  std::unique_lock lock(mutex_);
  const Instant target = now_ + by;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    const auto due = timers_.begin();
    // After skipAhead(10) from 0, a timer set for 5 is overdue and runs at 10: its deadline must
    // not turn the time back.
    if (due->first.first > now_) now_ = due->first.first;
    auto callback = std::move(due->second);
    timers_.erase(due);
    // A callback may use the clock, which would otherwise lock mutex_ twice on this thread. A
    // timer it sets for no later than target still runs in this loop.
    lock.unlock();
    callback();
    // Its captures go before the lock is taken again.
    callback = nullptr;
    lock.lock();
  }
  now_ = target;
}

void FakeTunnelClock::skipAhead(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

void FakeTunnelClock::setUnixNow(std::int64_t now) {
  std::lock_guard lock(mutex_);
  unixNow_ = now;
}

std::size_t FakeTunnelClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace tovel::testsupport
