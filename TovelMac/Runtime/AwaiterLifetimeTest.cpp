// g++ 12 destroys a braced aggregate awaiter temporary twice. Every awaiter of the
// runtime, with a payload that counts its live copies, must end with nothing alive and
// nothing destroyed twice (ASan reports the latter outright).

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/GAsync.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/Runtime/Spawn.h"

namespace tovel::co {
namespace {

using namespace std::chrono_literals;

// Every constructor counts up and the destructor counts down, so a moved-from object still counts
// until it is destroyed. A leak leaves the count above zero and a double destruction pushes it
// below. Assignment creates no object and leaves the count alone.
class Counted {
 public:
  explicit Counted(int value) : value_(value) { ++live; }
  Counted(const Counted& other) : value_(other.value_) { ++live; }
  Counted(Counted&& other) noexcept : value_(other.value_) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
  int value() const { return value_; }
  static inline std::atomic<long> live{0};

 private:
  int value_;
};

Task<Counted> child(int value) { co_return Counted(value); }

// Reads one byte and returns 1000, or throws the read's error.
GAsyncCall<Counted> readOneByte(GInputStream* stream) {
  return gAsync<Counted>(
      [stream](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_input_stream_read_bytes_async(stream, 1, G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      [stream](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(stream, result, &error);
        // On failure this throws before the unref, when there are no bytes to release. The 1000 is
        // a fixed marker, not the byte that was read.
        throwIfError(error);
        g_bytes_unref(bytes);
        return Counted(1000);
      });
}

// Each step adds a different amount, so a wrong total hints at the awaiter that failed.
Task<int> everyAwaiter(Clock& clock, ReplySlot<Counted> slot, ReplySlot<Counted> cancelSlot) {
  int sum = 0;
  sum += (co_await child(1)).value();
  co_await checkCancelled();
  if (!co_await isCancelled()) sum += 1;
  std::stop_token token = co_await cancellationToken();
  if (!token.stop_requested()) sum += 1;
  co_await clock.sleepFor(5s);
  sum += (co_await runDetached([] { return Counted(10); })).value();
  co_await runDetached([] {});
  sum += (co_await slot.wait()).value();
  {
    // The handler stays registered across a suspension. This run is not cancelled, so its slot is
    // never resolved and only the registration's lifetime is tested.
    CancellationHandler onCancel(token, [cancelSlot] { cancelSlot.resolve(Counted(0)); });
    sum += (co_await child(100)).value();
  }
  GInputStream* stream = g_memory_input_stream_new_from_data("x", 1, nullptr);
  sum += (co_await readOneByte(stream)).value();
  g_object_unref(stream);
  co_return sum;
}

// The inner scope destroys the context, clock and slots first, so that the counts afterwards
// include whatever those held.
TEST(AwaiterLifetime, EveryAwaiterKindEndsWithNoLiveObjects) {
  {
    PrivateMainContext main;
    FakeClock clock(main.get());
    ReplySlot<Counted> slot;
    ReplySlot<Counted> cancelSlot;
    int sum = 0;
    // State comes in as parameters, which the coroutine's frame keeps. Captures would live in the
    // lambda object, a temporary that is gone while the coroutine is still suspended.
    TaskHandle handle = spawn(main.get(), [](Clock& time, ReplySlot<Counted> reply, ReplySlot<Counted> cancelReply,
                                             int& out) -> Task<void> {
      out = co_await everyAwaiter(time, reply, cancelReply);
    }(clock, slot, cancelSlot, sum));
    drain(main.get());
    EXPECT_GT(AwaiterCount::live(), 0);  // suspended in the sleep
    // The fake clock moves only here, which ends the five second sleep without real waiting.
    clock.advance(5s);
    slot.resolve(Counted(50));
    iterateUntil(main.get(), [&] { return handle.isFinished(); });
    // In the order of the awaits except for the last three: the slot gives 50, the child under the
    // handler 100 and the read 1000, in all 1163.
    EXPECT_EQ(sum, 1 + 1 + 1 + 10 + 50 + 100 + 1000);
  }
  EXPECT_EQ(AwaiterCount::live(), 0);
  EXPECT_EQ(Counted::live, 0);
}

// The cancelled paths: a sleep, a GLib call and a slot woken by a handler.
TEST(AwaiterLifetime, CancelledAwaitersEndWithNoLiveObjects) {
  {
    PrivateMainContext main;
    FakeClock clock(main.get());
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // TRUE makes the stream own the read end, so only the write end is closed by hand. Nothing is
    // written and the write end stays open until the end, so the read can finish only by being
    // cancelled.
    GInputStream* stream = g_unix_input_stream_new(pipeEnds[0], TRUE);
    int cancelled = 0;
    auto body = [](Clock& time, GInputStream* input, int& count) -> Task<void> {
      // Catching the cancellation lets the body go on, so a single cancel exercises all three
      // waits.
      try {
        co_await time.sleepFor(90s);
      } catch (const CancellationError&) {
        ++count;
      }
      try {
        co_await readOneByte(input);
      } catch (const CancellationError&) {
        ++count;
      }
      ReplySlot<Counted> slot;
      std::stop_token token = co_await cancellationToken();
      // Cancellation was requested long before this line, so the handler has to run although it is
      // registered late. Its copy of the slot resolves the same reply that the wait below
      // receives.
      CancellationHandler onCancel(token, [slot] { slot.resolve(Counted(7)); });
      Counted got = co_await slot.wait();
      if (got.value() == 7) ++count;
    };
    TaskHandle handle = spawn(main.get(), body(clock, stream, cancelled));
    // Brings the task to its sleep before the cancel, so a suspended awaiter is what gets
    // cancelled.
    drain(main.get());
    handle.cancel();
    iterateUntil(main.get(), [&] { return handle.isFinished(); });
    // One each for the sleep, the read and the slot that delivered 7.
    EXPECT_EQ(cancelled, 3);
    g_object_unref(stream);
    close(pipeEnds[1]);
  }
  EXPECT_EQ(AwaiterCount::live(), 0);
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace tovel::co
