#include "host/internal/netstack/Stack.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "host/internal/netstack/TcpConnection.h"

namespace engine::netstack {
namespace {

using namespace std::chrono_literals;

Address parse(const char* text) { return *Address::parse(text); }

// Carries every packet one stack sends to the others, as a shared link would.
class Wire {
 public:
  Wire(std::shared_ptr<Stack> from, std::vector<std::shared_ptr<Stack>> to)
      : from_(std::move(from)), to_(std::move(to)), thread_([this] { run(); }) {}
  ~Wire() {
    from_->close();
    thread_.join();
  }
  int delivered() const { return delivered_; }

 private:
  void run() {
    std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(storage.size());
    while (true) {
      auto got = from_->readPackets(buffers, sizes, 0);
      if (!got.ok()) return;
      for (std::size_t i = 0; i < got.bytes; ++i) {
        for (auto& stack : to_) stack->writePacket(std::span(storage[i]).first(sizes[i]));
        ++delivered_;
      }
    }
  }

  std::shared_ptr<Stack> from_;
  std::vector<std::shared_ptr<Stack>> to_;
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

Cancel within(std::chrono::milliseconds limit) { return Cancel{{}, std::chrono::steady_clock::now() + limit}; }

TEST(StackTest, DialToAStackWithoutListenerIsRefused) {
  for (auto [local, remote] : {std::pair{"10.77.0.1", "10.77.0.2"}, std::pair{"fd00:77::1", "fd00:77::2"}}) {
    SCOPED_TRACE(local);
    auto a = Stack::create(parse(local));
    auto b = Stack::create(parse(remote));
    ASSERT_TRUE(a && b);
    Wire ab(a, {b});
    Wire ba(b, {a});
    NetError error = NetError::none;
    auto connection = a->dial(parse(remote), 443, within(5s), error);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(error, NetError::refused);
    EXPECT_GT(ab.delivered(), 0);
  }
}

TEST(StackTest, PacketsForAnotherAddressAreNotTakenIn) {
  // C sees A's SYN for B on the shared link but must not answer it.
  auto a = Stack::create(parse("10.77.0.1"));
  auto c = Stack::create(parse("10.77.0.3"));
  Wire ac(a, {c});
  Wire ca(c, {a});
  NetError error = NetError::none;
  EXPECT_EQ(a->dial(parse("10.77.0.2"), 443, within(300ms), error), nullptr);
  EXPECT_EQ(error, NetError::deadlineExceeded);
}

TEST(StackTest, DialOfTheOtherFamilyIsUnreachable) {
  auto a = Stack::create(parse("10.77.0.1"));
  NetError error = NetError::none;
  EXPECT_EQ(a->dial(parse("fd00::1"), 443, within(1s), error), nullptr);
  EXPECT_EQ(error, NetError::unreachable);
}

TEST(StackTest, CancelAndCloseUnblockAPendingDial) {
  struct Ending {
    const char* name;
    NetError expected;
  };
  for (const Ending& ending : {Ending{"stop", NetError::cancelled}, Ending{"close", NetError::closed}}) {
    SCOPED_TRACE(ending.name);
    // Nothing carries the stack's packets, so the handshake never completes.
    auto stack = Stack::create(parse("10.77.0.1"));
    std::stop_source stop;
    auto dialled = std::async(std::launch::async, [&] {
      NetError error = NetError::none;
      auto connection = stack->dial(parse("10.77.0.2"), 443, Cancel{stop.get_token(), {}}, error);
      return std::pair{connection != nullptr, error};
    });
    EXPECT_EQ(dialled.wait_for(100ms), std::future_status::timeout);
    if (ending.expected == NetError::cancelled) {
      stop.request_stop();
    } else {
      stack->close();
    }
    ASSERT_EQ(dialled.wait_for(10s), std::future_status::ready);
    auto [connected, error] = dialled.get();
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, ending.expected);
  }
}

TEST(StackTest, ClosedStackRefusesWorkAndUnblocksReaders) {
  auto stack = Stack::create(parse("10.77.0.1"));
  auto reader = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 2048> buffer{};
    std::array<std::span<std::uint8_t>, 1> buffers{std::span(buffer)};
    std::array<std::size_t, 1> sizes{};
    return stack->readPackets(buffers, sizes, 0).error;
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  stack->close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), NetError::closed);
  EXPECT_FALSE(stack->writePacket(std::array<std::uint8_t, 20>{0x45}));
  NetError error = NetError::none;
  EXPECT_EQ(stack->dial(parse("10.77.0.2"), 443, within(1s), error), nullptr);
  EXPECT_EQ(error, NetError::closed);
  stack->close();
}

TEST(StackTest, ReadPacketsHonoursOffsetAndDropsWhatDoesNotFit) {
  auto stack = Stack::create(parse("10.77.0.1"));
  std::stop_source stop;
  const auto startDial = [&] {
    return std::async(std::launch::async, [&] {
      NetError error;
      return stack->dial(parse("10.77.0.2"), 1, Cancel{stop.get_token(), {}}, error) != nullptr;
    });
  };
  std::array<std::uint8_t, 100> small{};
  std::array<std::uint8_t, 200> large{};
  std::array<std::span<std::uint8_t>, 1> buffers{std::span(small)};
  std::array<std::size_t, 1> sizes{};

  // A SYN of 40 bytes or more does not fit behind an offset of 61 in 100 bytes.
  auto first = startDial();
  auto dropped = stack->readPackets(buffers, sizes, 61);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.bytes, 0u);

  auto second = startDial();
  buffers[0] = std::span(large);
  auto got = stack->readPackets(buffers, sizes, 16);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.bytes, 1u);
  EXPECT_EQ(large[16] >> 4, 4);
  EXPECT_GE(sizes[0], 40u);
  stop.request_stop();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
}

}  // namespace
}  // namespace engine::netstack
