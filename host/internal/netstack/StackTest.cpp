/*
 * Tests stacks purely in memory, with no TUN device or kernel TCP involved. Where packets must
 * flow, Wire threads take what one stack sends and hand it to another, and a two-way link needs
 * one Wire per direction. Other tests leave the stack unconnected on purpose, so that a dial stays
 * pending or its SYN can be read directly from the outbound queue. Results are told apart by their
 * exact error: refused, deadline, cancelled, closed or unreachable.
 */
#include "host/internal/netstack/Stack.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "host/internal/netstack/TcpConnection.h"
#include "host/internal/common/Context.h"

namespace engine::netstack {
namespace {

using namespace std::chrono_literals;
using common::Context;

// Dereferences the result without a check, so pass only valid address literals.
common::IPAddress parse(const char* text) { return *common::IPAddress::parse(text); }

// Carries every packet one stack sends to the others, as a shared link would.
class Wire {
 public:
  Wire(std::shared_ptr<Stack> from, std::vector<std::shared_ptr<Stack>> to)
      : from_(std::move(from)), to_(std::move(to)), thread_([this] { run(); }) {}
  // The close has to come first: it makes the blocked readPackets return an error, which ends run
  // and lets the join finish. A Wire therefore also ends the life of its source stack.
  ~Wire() {
    from_->close();
    thread_.join();
  }
  int delivered() const { return delivered_; }

 private:
  void run() {
    // Room for eight packets per read. At 2048 bytes each, the buffers exceed the stack's MTU of
    // 1280, so no packet is dropped for its length.
    std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(storage.size());
    while (true) {
      auto got = from_->readPackets(buffers, sizes, 0);
      if (!got) return;
      for (std::size_t i = 0; i < *got; ++i) {
        // Counted first: what a packet sets off (a reset ending a dial) may be over
        // before writePacket returns.
        ++delivered_;
        // Only the first sizes[i] bytes belong to this packet; the rest of the buffer may hold an
        // older one.
        for (auto& stack : to_) stack->writePacket(std::span(storage[i]).first(sizes[i]));
      }
    }
  }

  std::shared_ptr<Stack> from_;
  std::vector<std::shared_ptr<Stack>> to_;
  std::atomic<int> delivered_{0};
  // Declared last, so the other members are ready when the thread starts using them.
  std::thread thread_;
};

Context within(std::chrono::milliseconds limit) { return Context::background().withTimeout(limit); }

TEST(StackTest, DialToAStackWithoutListenerIsRefused) {
  for (auto [local, remote] : {std::pair{"10.77.0.1", "10.77.0.2"}, std::pair{"fd00:77::1", "fd00:77::2"}}) {
    SCOPED_TRACE(local);
    auto a = Stack::create(parse(local));
    auto b = Stack::create(parse(remote));
    ASSERT_TRUE(a && b);
    Wire ab(a, {b});
    // The way back is needed too: b's reset travels over this wire, and without it the dial would
    // end at its deadline.
    Wire ba(b, {a});
    auto connection = a->dial(within(5s), parse(remote), 443);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), errors::connectionRefused);
    EXPECT_GT(ab.delivered(), 0);
  }
}

TEST(StackTest, PacketsForAnotherAddressAreNotTakenIn) {
  // C sees A's SYN for B on the shared link but must not answer it.
  auto a = Stack::create(parse("10.77.0.1"));
  auto c = Stack::create(parse("10.77.0.3"));
  Wire ac(a, {c});
  // If C did answer, its reset would reach A over this wire and the dial would end as refused.
  // Only silence gives the deadline error expected below.
  Wire ca(c, {a});
  // Kept short because the test has to sit out the whole limit.
  auto connection = a->dial(within(300ms), parse("10.77.0.2"), 443);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), common::errors::deadlineExceeded);
}

TEST(StackTest, DialOfTheOtherFamilyIsUnreachable) {
  auto a = Stack::create(parse("10.77.0.1"));
  // No wire is attached, so the error has to come from the stack itself, and the check below rules
  // out a mere timeout.
  auto connection = a->dial(within(1s), parse("fd00::1"), 443);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), errors::networkUnreachable);
}

TEST(StackTest, CancelAndCloseUnblockAPendingDial) {
  struct Ending {
    const char* name;
    common::Error expected;
  };
  // Runs the same pending dial twice, ending it once through its context and once through the
  // stack; each way must report its own error.
  for (const Ending& ending : {Ending{"cancel", common::errors::cancelled}, Ending{"close", errors::closedConnection}}) {
    SCOPED_TRACE(ending.name);
    // Nothing carries the stack's packets, so the handshake never completes.
    auto stack = Stack::create(parse("10.77.0.1"));
    auto context = Context::background().withCancel();
    auto dialled = std::async(std::launch::async, [&] { return stack->dial(context, parse("10.77.0.2"), 443); });
    EXPECT_EQ(dialled.wait_for(100ms), std::future_status::timeout);
    if (ending.expected == common::errors::cancelled) {
      context.cancel();
    } else {
      stack->close();
    }
    ASSERT_EQ(dialled.wait_for(10s), std::future_status::ready);
    auto connection = dialled.get();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), ending.expected);
  }
}

TEST(StackTest, ClosedStackRefusesWorkAndUnblocksReaders) {
  auto stack = Stack::create(parse("10.77.0.1"));
  auto reader = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 2048> buffer{};
    std::array<std::span<std::uint8_t>, 1> buffers{std::span(buffer)};
    std::array<std::size_t, 1> sizes{};
    auto got = stack->readPackets(buffers, sizes, 0);
    // A successful read is turned into an error of its own, so the comparison below fails with a
    // readable message.
    return got ? common::Error("read a packet") : got.error();
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  stack->close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), errors::closedConnection);
  // 0x45 is IP version 4 with a header of five 32-bit words, 20 bytes, which matches the array's
  // length.
  EXPECT_FALSE(stack->writePacket(std::array<std::uint8_t, 20>{0x45}));
  auto connection = stack->dial(within(1s), parse("10.77.0.2"), 443);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), errors::closedConnection);
  // Closing a second time must simply return.
  stack->close();
}

TEST(StackTest, ReadPacketsHonoursOffsetAndDropsWhatDoesNotFit) {
  auto stack = Stack::create(parse("10.77.0.1"));
  auto context = Context::background().withCancel();
  // Each call starts a dial in the background, which puts a SYN in the outbound queue. Nothing
  // answers it, so the dial stays pending until the shared context is cancelled.
  const auto startDial = [&] {
    return std::async(std::launch::async, [&] { return stack->dial(context, parse("10.77.0.2"), 1).ok(); });
  };
  std::array<std::uint8_t, 100> small{};
  std::array<std::uint8_t, 200> large{};
  std::array<std::span<std::uint8_t>, 1> buffers{std::span(small)};
  std::array<std::size_t, 1> sizes{};

  // A SYN of 40 bytes or more does not fit behind an offset of 61 in 100 bytes.
  auto first = startDial();
  // 100 - 61 leaves 39 bytes, one short of a 20-byte IPv4 header plus a 20-byte TCP header. The
  // call must succeed with a count of zero, not fail or go on waiting.
  auto dropped = stack->readPackets(buffers, sizes, 61);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 0u);

  // The first SYN is gone, so a second dial supplies a new one without waiting for a
  // retransmission. This time 200 - 16 leaves 184 bytes, which is enough.
  auto second = startDial();
  buffers[0] = std::span(large);
  auto got = stack->readPackets(buffers, sizes, 16);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 1u);
  // The packet starts right at the offset, and the high half of its first byte is the IP version.
  EXPECT_EQ(large[16] >> 4, 4);
  EXPECT_GE(sizes[0], 40u);
  // Ends both dials. Without it the get calls below would wait on handshakes that nobody
  // completes.
  context.cancel();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
}

}  // namespace
}  // namespace engine::netstack
