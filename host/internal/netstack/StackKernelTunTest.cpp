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
#include "host/internal/netstack/testing/KernelTunLink.h"
#include "host/testing/Netns.h"
#include "host/testing/TcpServer.h"

namespace engine::netstack {
namespace {

using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;
using engine::testing::TcpServer;
using testing::KernelTunLink;

struct Family {
  const char* name;
  const char* kernelAddress;
  const char* stackAddress;
};
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

constexpr Family ipv4{"IPv4", "10.201.0.1", "10.201.0.2"};
constexpr Family ipv6{"IPv6", "fd00:201::1", "fd00:201::2"};

Cancel within(std::chrono::milliseconds limit) { return Cancel{{}, std::chrono::steady_clock::now() + limit}; }

// A namespace whose kernel reaches one user-space stack through a TUN device.
class TunnelledStack {
 public:
  explicit TunnelledStack(const Family& family, const char* stackAddress = nullptr) : ns("stack") {
    const std::string tun = NetworkNamespace::interfaceName("tun");
    const int fd = ns.openTun(tun);
    EXPECT_GE(fd, 0);
    ns.mustRun({"ip", "addr", "add", std::string(ipv4.kernelAddress) + "/24", "dev", tun});
    ns.mustRun({"ip", "-6", "addr", "add", std::string(ipv6.kernelAddress) + "/64", "dev", tun, "nodad"});
    stack = Stack::create(*Address::parse(stackAddress != nullptr ? stackAddress : family.stackAddress));
    link = std::make_unique<KernelTunLink>(stack, fd);
  }

  std::unique_ptr<TcpConnection> dial(const Family& family, int port, NetError& error) {
    return stack->dial(*Address::parse(family.kernelAddress), static_cast<std::uint16_t>(port), within(10s), error);
  }

  NetworkNamespace ns;
  std::shared_ptr<Stack> stack;
  std::unique_ptr<KernelTunLink> link;
};

class StackKernelTunTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  return bytes;
}

std::vector<std::uint8_t> readToEnd(TcpConnection& connection) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(7000);
  while (true) {
    auto got = connection.read(buffer, within(10s));
    EXPECT_TRUE(got.ok()) << describe(got.error);
    if (!got.ok() || got.bytes == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.bytes));
  }
}

TEST_P(StackKernelTunTest, EchoesALargeTransferToTheEnd) {
  TunnelledStack net(GetParam());
  TcpServer server(net.ns, GetParam().kernelAddress, 7001, TcpServer::echo);
  ASSERT_TRUE(server.listening());
  NetError error = NetError::none;
  auto connection = net.dial(GetParam(), 7001, error);
  ASSERT_NE(connection, nullptr) << describe(error);
  // Larger than every window on the way, so flow control has to work both ways.
  const auto sent = pattern(600 * 1024);
  std::thread writer([&] {
    auto wrote = connection->write(sent, within(20s));
    EXPECT_TRUE(wrote.ok()) << describe(wrote.error);
    EXPECT_EQ(wrote.bytes, sent.size());
    connection->shutdownWrite();
  });
  const auto received = readToEnd(*connection);
  writer.join();
  EXPECT_EQ(received, sent);
}

TEST_P(StackKernelTunTest, DialWithoutListenerIsRefused) {
  TunnelledStack net(GetParam());
  NetError error = NetError::none;
  EXPECT_EQ(net.dial(GetParam(), 7002, error), nullptr);
  EXPECT_EQ(error, NetError::refused);
}

TEST_P(StackKernelTunTest, CancelledReadLeavesTheConnectionUsable) {
  TunnelledStack net(GetParam());
  TcpServer server(net.ns, GetParam().kernelAddress, 7003, TcpServer::echo);
  NetError error = NetError::none;
  auto connection = net.dial(GetParam(), 7003, error);
  ASSERT_NE(connection, nullptr) << describe(error);

  std::array<std::uint8_t, 16> buffer{};
  std::stop_source stop;
  auto reading = std::async(std::launch::async, [&] { return connection->read(buffer, Cancel{stop.get_token(), {}}); });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().error, NetError::cancelled);
  EXPECT_EQ(connection->read(buffer, within(100ms)).error, NetError::deadlineExceeded);

  const std::array<std::uint8_t, 3> ping{1, 2, 3};
  ASSERT_TRUE(connection->write(ping, within(5s)).ok());
  auto got = connection->read(buffer, within(5s));
  ASSERT_TRUE(got.ok()) << describe(got.error);
  EXPECT_EQ(got.bytes, 3u);
  EXPECT_EQ(buffer[2], 3);
}

TEST_P(StackKernelTunTest, BlockedWriteEndsOnCancelAndOnClose) {
  TunnelledStack net(GetParam());
  std::atomic<bool> release{false};
  // Never reads, so the windows fill and the writer has to wait.
  TcpServer server(net.ns, GetParam().kernelAddress, 7004, [&](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  NetError error = NetError::none;
  auto connection = net.dial(GetParam(), 7004, error);
  ASSERT_NE(connection, nullptr) << describe(error);
  const auto data = pattern(64 * 1024 * 1024);

  std::stop_source stop;
  auto writing = std::async(std::launch::async, [&] { return connection->write(data, Cancel{stop.get_token(), {}}); });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  auto cancelled = writing.get();
  EXPECT_EQ(cancelled.error, NetError::cancelled);
  EXPECT_GT(cancelled.bytes, 0u);
  EXPECT_LT(cancelled.bytes, data.size());

  auto closing = std::async(std::launch::async, [&] { return connection->write(data, Cancel{}); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  connection->close();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closing.get().error, NetError::closed);
  release = true;
}

TEST_P(StackKernelTunTest, ClosingTheStackResetsItsConnections) {
  TunnelledStack net(GetParam());
  std::promise<bool> serverSawReset;
  TcpServer server(net.ns, GetParam().kernelAddress, 7005, [&](int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    serverSawReset.set_value(n < 0 && errno == ECONNRESET);
  });
  NetError error = NetError::none;
  auto connection = net.dial(GetParam(), 7005, error);
  ASSERT_NE(connection, nullptr) << describe(error);
  std::array<std::uint8_t, 16> buffer{};
  auto reading = std::async(std::launch::async, [&] { return connection->read(buffer, Cancel{}); });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  net.stack->close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().error, NetError::closed);
  auto saw = serverSawReset.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

TEST_P(StackKernelTunTest, StacksWithTheSameAddressLiveSideBySide) {
  // Two tunnels to two sites that both gave this device the same address.
  TunnelledStack first(GetParam());
  TunnelledStack second(GetParam());
  TcpServer firstServer(first.ns, GetParam().kernelAddress, 7006, TcpServer::echo);
  TcpServer secondServer(second.ns, GetParam().kernelAddress, 7006, TcpServer::echo);
  NetError error = NetError::none;
  auto a = first.dial(GetParam(), 7006, error);
  ASSERT_NE(a, nullptr) << describe(error);
  auto b = second.dial(GetParam(), 7006, error);
  ASSERT_NE(b, nullptr) << describe(error);

  first.link.reset();  // closes the first stack
  const std::array<std::uint8_t, 4> ping{9, 8, 7, 6};
  ASSERT_TRUE(b->write(ping, within(5s)).ok());
  std::array<std::uint8_t, 4> echoed{};
  auto got = b->read(echoed, within(5s));
  ASSERT_TRUE(got.ok()) << describe(got.error);
  EXPECT_EQ(got.bytes, 4u);
  EXPECT_EQ(echoed, ping);
  EXPECT_EQ(a->read(echoed, within(1s)).error, NetError::closed);
}

INSTANTIATE_TEST_SUITE_P(Families, StackKernelTunTest, ::testing::Values(ipv4, ipv6),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::netstack
