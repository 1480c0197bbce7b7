/*
 * Exercises Channel from one thread for order, capacity and closing, then with blocked and
 * competing threads. Threads are joined by leaving a scope or clearing a vector before their
 * results are read, so the final checks need no lock.
 */
#include "host/internal/common/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace engine::common {
namespace {

TEST(Channel, DeliversInOrderUpToItsCapacity) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.trySend(1));
  EXPECT_EQ(channel.send(Context::background(), 2), SendResult::sent);
  EXPECT_FALSE(channel.trySend(3));
  // The queue already holds 1 and 2, so this send waits out its 10 ms and gives up. The value 3 is
  // not stored, which the size check confirms.
  EXPECT_EQ(channel.send(Context::background().withTimeout(10ms), 3), SendResult::contextEnded);
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel.receive(Context::background()).value, 1);
  EXPECT_EQ(channel.tryReceive(), 2);
  EXPECT_FALSE(channel.tryReceive());
  EXPECT_EQ(channel.receive(Context::background().withTimeout(10ms)).result, ReceiveResult::contextEnded);
  EXPECT_THROW(Channel<int>(0), std::invalid_argument);
}

TEST(Channel, DrainsWhatWasSentBeforeClosing) {
  Channel<std::string> channel(4);
  ASSERT_TRUE(channel.trySend("a"));
  ASSERT_TRUE(channel.trySend("b"));
  channel.close();
  channel.close();
  EXPECT_TRUE(channel.closed());
  // Two of the four places are still free, so the refusal comes from the close and not from a full
  // queue.
  EXPECT_EQ(channel.send(Context::background(), "c"), SendResult::closed);
  EXPECT_FALSE(channel.trySend("c"));
  EXPECT_EQ(channel.receive(Context::background()).value, "a");
  EXPECT_EQ(channel.receive(Context::background()).value, "b");
  const auto end = channel.receive(Context::background());
  EXPECT_EQ(end.result, ReceiveResult::closed);
  EXPECT_FALSE(end.value);
}

TEST(Channel, ClosingWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  Channel<int> empty(1);
  ASSERT_TRUE(full.trySend(0));
  // Both start at the opposite of the expected result, so a thread that stored nothing would fail
  // the test.
  SendResult sent = SendResult::sent;
  ReceiveResult received = ReceiveResult::received;
  {
    std::jthread sender([&] { sent = full.send(Context::background(), 1); });
    std::jthread receiver([&] { received = empty.receive(Context::background()).result; });
    // Gives both threads time to block. Should one be late, it finds its channel closed and
    // returns the same result, so the outcome does not hang on timing.
    std::this_thread::sleep_for(20ms);
    full.close();
    empty.close();
  }
  EXPECT_EQ(sent, SendResult::closed);
  EXPECT_EQ(received, ReceiveResult::closed);
}

TEST(Channel, ABlockedSenderProceedsWhenRoomIsMade) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.trySend(1));
  // Capacity is 1 and the value 1 fills it, so the second send can finish only after the first
  // receive. The thread is declared after the channel and so is joined before the channel is
  // destroyed.
  std::jthread sender([&] { EXPECT_EQ(channel.send(Context::background(), 2), SendResult::sent); });
  EXPECT_EQ(channel.receive(Context::background()).value, 1);
  EXPECT_EQ(channel.receive(Context::background()).value, 2);
}

// Four senders each send 250 distinct numbers (sender 3 ends with 3249), 1000 in total. With room
// for three values, senders and receivers both have to wait at times. A lost value would give a
// count of 0 and a repeated one a count of 2.
TEST(Channel, HandsEveryValueToExactlyOneOfManyReceivers) {
  Channel<int> channel(3);
  std::mutex mutex;
  std::multiset<int> seen;
  std::vector<std::jthread> receivers;
  for (int r = 0; r < 4; ++r) {
    receivers.emplace_back([&] {
      for (;;) {
        auto got = channel.receive(Context::background());
        if (got.result != ReceiveResult::received) return;
        std::lock_guard lock(mutex);
        seen.insert(*got.value);
      }
    });
  }
  {
    // This scope joins the senders before the close; a send still pending at that point would
    // return closed and fail its assertion.
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 250; ++i) ASSERT_EQ(channel.send(Context::background(), s * 1000 + i), SendResult::sent);
      });
    }
  }
  channel.close();
  // Joins the receivers, which leave their loops once the closed channel is drained.
  receivers.clear();
  ASSERT_EQ(seen.size(), 1000u);
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 250; ++i) EXPECT_EQ(seen.count(s * 1000 + i), 1u);
  }
}

}  // namespace
}  // namespace engine::common
