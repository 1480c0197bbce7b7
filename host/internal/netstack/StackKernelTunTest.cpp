/*
 * Runs the user-space stack against the kernel's own TCP across a TUN link into a network
 * namespace, once over IPv4 and once over IPv6. A test builds a TunnelledStack, usually starts a
 * TcpServer on the kernel's address, and dials it from the stack. To test blocking calls, it
 * starts them with std::async, checks that a short wait times out, and then triggers the event
 * that should end them. The longer waits that follow are upper limits, so a hang shows up as a
 * failed assertion. Where namespaces are unavailable the tests are skipped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/TcpConnection.h"
#include "host/internal/netstack/testing/NamespacedStack.h"
#include "host/testing/Netns.h"
#include "host/testing/TcpServer.h"

namespace engine::netstack {
namespace {

using namespace std::chrono_literals;
using common::Context;
using engine::testing::NetworkNamespace;
using engine::testing::TcpServer;

using Family = testing::LinkFamily;
// The stack takes one address of the pair and the servers listen on the other. The name ends up in
// the test names.
constexpr Family ipv4{"IPv4", "10.201.0.1", "10.201.0.2"};
constexpr Family ipv6{"IPv6", "fd00:201::1", "fd00:201::2"};

Context within(std::chrono::milliseconds limit) { return Context::background().withTimeout(limit); }

class TunnelledStack : public testing::NamespacedStack {
 public:
  // The base gets both address pairs whatever the family; only the last argument, the stack's own
  // address, depends on the parameter.
  explicit TunnelledStack(const Family& family) : NamespacedStack("stack", ipv4, ipv6, family.stack) {}

  // Reports a failure with EXPECT, because ASSERT cannot be used in a function that returns a
  // value. It then returns null, so callers must check the pointer before using it.
  std::unique_ptr<TcpConnection> dial(const Family& family, int port) {
    auto dialled = stack->dial(within(10s), *common::IPAddress::parse(family.kernel), static_cast<std::uint16_t>(port));
    EXPECT_TRUE(dialled) << dialled.error();
    return dialled ? std::move(dialled).value() : nullptr;
  }
};

class StackKernelTunTest : public ::testing::TestWithParam<Family> {
 protected:
  // Skipping in SetUp keeps the test body from running, so no namespace is created.
  void SetUp() override {
    if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  }
};

// Bytes that depend on their position, so misplaced data shows up. Index 1 gives 7919 >> 3 = 989,
// stored as 221; index 2 gives 1979, stored as 187. Neighbours always differ, and the sequence
// repeats every 2048 bytes.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  return bytes;
}

// Collects data until a read returns zero, the end of stream. The ten seconds apply to each read,
// not to the whole transfer. After an error it returns what it has so far, with the failure
// already recorded.
std::vector<std::uint8_t> readToEnd(TcpConnection& connection) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(7000);
  while (true) {
    auto got = connection.read(within(10s), buffer);
    EXPECT_TRUE(got) << got.error();
    if (!got || *got == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

TEST_P(StackKernelTunTest, EchoesALargeTransferToTheEnd) {
  TunnelledStack net(GetParam());
  TcpServer server(net.ns, GetParam().kernel, 7001, TcpServer::echo);
  ASSERT_TRUE(server.listening());
  auto connection = net.dial(GetParam(), 7001);
  ASSERT_NE(connection, nullptr);
  // Larger than every window on the way, so flow control has to work both ways.
  const auto sent = pattern(600 * 1024);
  // Writing needs its own thread: the server echoes as it goes, so if nobody read the replies, its
  // sends would stall, it would stop reading, and this write would never finish.
  std::thread writer([&] {
    auto wrote = connection->write(within(20s), sent);
    EXPECT_TRUE(wrote) << wrote.error();
    // Ends the stream towards the server, which lets the echo finish and readToEnd see its zero.
    connection->shutdownWrite();
  });
  const auto received = readToEnd(*connection);
  writer.join();
  EXPECT_EQ(received, sent);
}

TEST_P(StackKernelTunTest, DialWithoutListenerIsRefused) {
  TunnelledStack net(GetParam());
  // Nothing listens on this port, so the kernel answers the SYN with a reset. The dial must report
  // that, not run into its deadline.
  auto dialled = net.stack->dial(within(10s), *common::IPAddress::parse(GetParam().kernel), 7002);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), errors::connectionRefused);
}

TEST_P(StackKernelTunTest, CancelledReadLeavesTheConnectionUsable) {
  TunnelledStack net(GetParam());
  TcpServer server(net.ns, GetParam().kernel, 7003, TcpServer::echo);
  auto connection = net.dial(GetParam(), 7003);
  ASSERT_NE(connection, nullptr);

  std::array<std::uint8_t, 16> buffer{};
  auto context = Context::background().withCancel();
  auto reading = std::async(std::launch::async, [&] { return connection->read(context, buffer); });
  // A timeout here is the expected result: it shows that the read is really waiting before the
  // cancel.
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  context.cancel();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto cancelled = reading.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), common::errors::cancelled);
  // A fresh context must not inherit the earlier cancellation: this read waits out its own 100 ms
  // and reports the deadline.
  auto late = connection->read(within(100ms), buffer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), common::errors::deadlineExceeded);

  const std::array<std::uint8_t, 3> ping{1, 2, 3};
  ASSERT_TRUE(connection->write(within(5s), ping));
  // The buffer holds 16 bytes but only 3 come back, so the read must return what is there without
  // waiting to fill it.
  auto got = connection->read(within(5s), buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(buffer[2], 3);
}

TEST_P(StackKernelTunTest, BlockedWriteEndsOnCancelAndOnClose) {
  TunnelledStack net(GetParam());
  // Declared before the server, so it outlives the handler that refers to it.
  std::atomic<bool> release{false};
  // Never reads, so the windows fill and the writer has to wait.
  TcpServer server(net.ns, GetParam().kernel, 7004, [&](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  auto connection = net.dial(GetParam(), 7004);
  ASSERT_NE(connection, nullptr);
  // 64 MiB, far more than the buffers on the way are expected to absorb.
  const auto data = pattern(64 * 1024 * 1024);

  auto context = Context::background().withCancel();
  auto writing = std::async(std::launch::async, [&] { return connection->write(context, data); });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  context.cancel();
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  auto cancelled = writing.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), common::errors::cancelled);

  // The peer has still read nothing, so this write has to wait as well. Its context has neither
  // cancel nor deadline, which leaves close as the way to end it.
  auto closing = std::async(std::launch::async, [&] { return connection->write(Context::background(), data); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  connection->close();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), errors::closedConnection);
  // Lets the server's handler leave its loop and return.
  release = true;
}

TEST_P(StackKernelTunTest, ClosingTheStackResetsItsConnections) {
  TunnelledStack net(GetParam());
  std::promise<bool> serverSawReset;
  TcpServer server(net.ns, GetParam().kernel, 7005, [&](int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    // An orderly close would make recv return 0, so this accepts only a real reset.
    serverSawReset.set_value(n < 0 && errno == ECONNRESET);
  });
  auto connection = net.dial(GetParam(), 7005);
  ASSERT_NE(connection, nullptr);
  std::array<std::uint8_t, 16> buffer{};
  auto reading = std::async(std::launch::async, [&] { return connection->read(Context::background(), buffer); });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  net.stack->close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto closed = reading.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), errors::closedConnection);
  auto saw = serverSawReset.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

TEST_P(StackKernelTunTest, StacksWithTheSameAddressLiveSideBySide) {
  // Two tunnels to two sites that both gave this device the same address.
  TunnelledStack first(GetParam());
  TunnelledStack second(GetParam());
  // The same address and port can be used twice because each server lives in its own namespace.
  TcpServer firstServer(first.ns, GetParam().kernel, 7006, TcpServer::echo);
  TcpServer secondServer(second.ns, GetParam().kernel, 7006, TcpServer::echo);
  auto a = first.dial(GetParam(), 7006);
  ASSERT_NE(a, nullptr);
  auto b = second.dial(GetParam(), 7006);
  ASSERT_NE(b, nullptr);

  first.link.reset();  // closes the first stack
  const std::array<std::uint8_t, 4> ping{9, 8, 7, 6};
  // Traffic on the second stack after the first has closed shows that the teardown did not touch
  // the connection with the same addresses and port number.
  ASSERT_TRUE(b->write(within(5s), ping));
  std::array<std::uint8_t, 4> echoed{};
  auto got = b->read(within(5s), echoed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(echoed, ping);
  auto gone = a->read(within(1s), echoed);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), errors::closedConnection);
}

// Turns the family name into the test suffix, such as IPv4. GoogleTest requires these suffixes to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Families, StackKernelTunTest, ::testing::Values(ipv4, ipv6),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::netstack
