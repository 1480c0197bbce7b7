/*
 * Simulates three clocks that move only when told to, with pending timers in a map keyed by start
 * order. Advancing and suspending share one loop: it picks the nearest deadline within reach,
 * moves the clocks exactly that far, fires the timer, drains the context so that woken tasks can
 * start new timers, and repeats until the span is used up. The mutex guards clocks and timers but
 * is released before callbacks run.
 */
#include "TovelMac/Runtime/FakeClock.h"

#include <optional>

namespace tovel::co {

// Holds only the sequence number, so destroying it after its timer fired erases nothing. The clock
// must outlive it.
class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock& clock, std::uint64_t sequence) : clock_(clock), sequence_(sequence) {}
  ~FakeTimer() override { clock_.remove(sequence_); }
  FakeTimer(const FakeTimer&) = delete;
  FakeTimer& operator=(const FakeTimer&) = delete;

 private:
  FakeClock& clock_;
  std::uint64_t sequence_;
};

FakeClock::FakeClock(GMainContext* context, Duration wall) : context_(context), wall_(wall) {}

Duration FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Duration FakeClock::now(ClockKind kind) const {
  std::lock_guard lock(mutex_);
  return kind == ClockKind::continuous ? continuous_ : monotonic_;
}

std::unique_ptr<Timer> FakeClock::startTimer(GMainContext* context, ClockKind kind, Duration deadline,
                                             std::function<void()> fire) {
  return add(context, kind, deadline, std::move(fire));
}

std::unique_ptr<Timer> FakeClock::startBackgroundTimer(ClockKind kind, Duration deadline, std::function<void()> fire) {
  return add(nullptr, kind, deadline, std::move(fire));
}

std::unique_ptr<Timer> FakeClock::add(GMainContext* context, ClockKind kind, Duration deadline,
                                      std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  const std::uint64_t sequence = nextSequence_++;
  timers_.emplace(sequence, Entry{kind, deadline, context, std::move(fire)});
  return std::make_unique<FakeTimer>(*this, sequence);
}

void FakeClock::remove(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  timers_.erase(sequence);
}

std::size_t FakeClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void FakeClock::advance(Duration duration) { run(duration, true); }

void FakeClock::suspend(Duration duration) { run(duration, false); }

void FakeClock::setWall(Duration wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void FakeClock::run(Duration duration, bool monotonicMoves) {
  // Tasks already queued get to start their sleeps before time moves.
  if (context_ != nullptr) drain(context_);
  Duration left = duration;
  for (;;) {
    std::optional<Entry> due;
    {
      std::lock_guard lock(mutex_);
      // The timer that the passing time reaches first; the earliest started on a tie.
      auto next = timers_.end();
      Duration nextStep = Duration::max();
      for (auto entry = timers_.begin(); entry != timers_.end(); ++entry) {
        if (entry->second.kind == ClockKind::monotonic && !monotonicMoves) continue;
        const Duration current = entry->second.kind == ClockKind::continuous ? continuous_ : monotonic_;
        // An overdue deadline takes no time: it fires at the current instant instead of moving a
        // clock back.
        const Duration step = entry->second.deadline <= current ? Duration::zero() : entry->second.deadline - current;
        // The strict comparison keeps the lower sequence on a tie, since the map is walked in
        // start order.
        if (step <= left && step < nextStep) {
          next = entry;
          nextStep = step;
        }
      }
      const Duration step = next == timers_.end() ? left : nextStep;
      wall_ = saturatingAdd(wall_, step);
      continuous_ = saturatingAdd(continuous_, step);
      if (monotonicMoves) monotonic_ = saturatingAdd(monotonic_, step);
      left -= step;
      if (next == timers_.end()) break;
      // Taken out of the map before it fires, so the next pass cannot pick it again.
      due = std::move(next->second);
      timers_.erase(next);
    }
    // Fired outside the lock: a resumed task may start the next timer.
    if (due->context != nullptr) {
      post(due->context, std::move(due->fire));
    } else {
      due->fire();
    }
    // Woken tasks run at this virtual time. A finished Sleep destroys its timer, which locks the
    // mutex in remove(), so holding the lock here would deadlock.
    if (context_ != nullptr) drain(context_);
  }
  if (context_ != nullptr) drain(context_);
}

}  // namespace tovel::co
