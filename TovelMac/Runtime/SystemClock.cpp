#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <glib-unix.h>

#include "TovelMac/Runtime/Clock.h"

namespace tovel::co {

namespace {

clockid_t clockId(ClockKind kind) { return kind == ClockKind::continuous ? CLOCK_BOOTTIME : CLOCK_MONOTONIC; }

Duration read(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Expiry {
  int descriptor;
  std::function<void()> fire;
};

gboolean onExpiry(gint descriptor, GIOCondition, gpointer data) {
  std::uint64_t expirations = 0;
  if (::read(descriptor, &expirations, sizeof expirations) < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
  static_cast<Expiry*>(data)->fire();
  return G_SOURCE_REMOVE;
}

// Also runs when the timer is cancelled from another thread: GLib defers it until a
// dispatch in progress has returned.
void releaseExpiry(gpointer data) {
  auto* expiry = static_cast<Expiry*>(data);
  ::close(expiry->descriptor);
  delete expiry;
}

// A timerfd on the requested clock, set to an absolute deadline, watched by the
// context's poll: sleeps of the continuous clock keep counting through suspend, which
// GLib's own timeouts (CLOCK_MONOTONIC) do not.
class TimerFdTimer : public Timer {
 public:
  TimerFdTimer(GMainContext* context, ClockKind kind, Duration deadline, std::function<void()> fire) {
    const int descriptor = timerfd_create(clockId(kind), TFD_CLOEXEC | TFD_NONBLOCK);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    // A deadline at or before the clock's origin would disarm the timer; one nanosecond fires at once.
    const Duration at = deadline > Duration::zero() ? deadline : Duration(1);
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
    setting.it_value.tv_nsec = static_cast<long>((at % std::chrono::seconds(1)).count());
    if (timerfd_settime(descriptor, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
      const int error = errno;
      ::close(descriptor);
      throw std::system_error(error, std::generic_category(), "timerfd_settime");
    }
    source_ = g_unix_fd_source_new(descriptor, G_IO_IN);
    g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onExpiry)),
                          new Expiry{descriptor, std::move(fire)}, releaseExpiry);
    g_source_attach(source_, context);
  }
  ~TimerFdTimer() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  TimerFdTimer(const TimerFdTimer&) = delete;
  TimerFdTimer& operator=(const TimerFdTimer&) = delete;

 private:
  GSource* source_ = nullptr;
};

// One thread with a main context of its own for the background timers.
class BackgroundLoop {
 public:
  BackgroundLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~BackgroundLoop() {
    // Posted rather than called: a quit before the loop has begun running would be lost.
    post(context_, [loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

class SystemClock : public Clock {
 public:
  Duration wallNow() const override { return read(CLOCK_REALTIME); }
  Duration now(ClockKind kind) const override { return read(clockId(kind)); }

  std::unique_ptr<Timer> startTimer(GMainContext* context, ClockKind kind, Duration deadline,
                                    std::function<void()> fire) override {
    return std::make_unique<TimerFdTimer>(context, kind, deadline, std::move(fire));
  }
  std::unique_ptr<Timer> startBackgroundTimer(ClockKind kind, Duration deadline, std::function<void()> fire) override {
    static BackgroundLoop background;
    return std::make_unique<TimerFdTimer>(background.context(), kind, deadline, std::move(fire));
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace tovel::co
