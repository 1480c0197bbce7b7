/*
 * Runs bulk TCP through the user-space stack and a WireGuard tunnel to an ordinary TCP server on
 * the peer's side. Each client dials through the stack, names itself with one byte, checks a full
 * download and then sends an upload, which the server checks. Client failures come back through
 * futures as text and upload verdicts through promises, so the test body does the asserting. The
 * whole exchange is repeated for several worker counts.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>
#include <vector>

#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/StackTun.h"
#include "host/internal/netstack/TcpConnection.h"
#include "host/internal/wireguard/testing/GoPeerTunnel.h"
#include "host/testing/TcpServer.h"

namespace engine::netstack {
namespace {

using namespace std::chrono_literals;
using common::Context;
using engine::testing::TcpServer;
using wireguard::testing::GoPeerTunnel;

// Fills a buffer from a linear congruential generator, keeping the top byte of each state because
// the low bits of such a generator repeat quickly. The same size and seed give the same bytes, so
// both ends can build the expected data without sharing it.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// The user-space stack as our device's TUN, wireguard-go at the other end, and bulk
// TCP both ways over several connections at once: the device's receive side hands
// what it opens to other threads, and every byte must still arrive, in order, with
// no connection left waiting. The time bound only ends a test that would hang.
class StackWireGuardTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The stack has to exist before the tunnel starts, since makeTun wraps it when the tunnel asks
  // for its device. Missing namespaces or a missing wireguard-go skip the test instead of failing
  // it.
  void SetUp() override {
    if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "wireguard-go is missing";
    stack = Stack::create(*common::IPAddress::parse("10.150.0.1"));
    ASSERT_NE(stack, nullptr);
    GoPeerTunnel::Options options;
    options.device.workers = GetParam();
    options.makeTun = [this] { return std::make_shared<StackTun>(stack); };
    tunnel = std::make_unique<GoPeerTunnel>(options);
    ASSERT_TRUE(tunnel->start());
  }
  // Runs after a skipped SetUp too, so stack may still be null. The tunnel goes first because its
  // device uses the stack.
  void TearDown() override {
    tunnel.reset();
    if (stack) stack->close();
  }

  std::shared_ptr<Stack> stack;
  std::unique_ptr<GoPeerTunnel> tunnel;
};

TEST_P(StackWireGuardTest, BulkTransfersOnSeveralConnectionsCarryEveryByte) {
  constexpr std::size_t connections = 4;
  constexpr std::size_t size = 2 << 20;
  // Each connection's server first sends its download, then reads the upload back
  // and reports whether it matched.
  std::vector<std::promise<bool>> uploadsMatched(connections);
  // The handler refers to uploadsMatched, which is declared earlier and so outlives the server.
  TcpServer server(tunnel->theirs, "10.150.0.2", 7101, [&](int fd) {
    // The first byte tells which client this is, as connections need not be accepted in the order
    // they were started. It selects both patterns and the promise: client 2 downloads seed 2 and
    // uploads seed 102.
    unsigned char index = 0;
    if (!TcpServer::readExactly(fd, &index, 1) || index >= connections) return;
    const auto download = pattern(size, index);
    bool sent = TcpServer::writeAll(fd, download.data(), download.size());
    std::vector<std::uint8_t> upload(size);
    bool read = TcpServer::readExactly(fd, upload.data(), upload.size());
    uploadsMatched[index].set_value(sent && read && upload == pattern(size, 100 + index));
  });
  ASSERT_TRUE(server.listening());

  // Futures from std::async wait for their task when destroyed, so an early exit from the test
  // still joins the clients before the server goes away.
  std::vector<std::future<std::string>> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      // One deadline covers the dial and both transfers of this client.
      const auto context = Context::background().withTimeout(120s);
      auto dialled = stack->dial(context, *common::IPAddress::parse("10.150.0.2"), 7101);
      if (!dialled) return "dial: " + std::string(dialled.error().word());
      auto& connection = **dialled;
      const std::uint8_t index = static_cast<std::uint8_t>(i);
      if (auto wrote = connection.write(context, std::span(&index, 1)); !wrote) return "hello: " + std::string(wrote.error().word());
      std::vector<std::uint8_t> received;
      received.reserve(size);
      std::vector<std::uint8_t> buffer(64 * 1024);
      // A read may return any part of the stream, so pieces are gathered until all 2 MiB are
      // there; zero before that means the server ended early.
      while (received.size() < size) {
        auto got = connection.read(context, buffer);
        if (!got) return "download read after " + std::to_string(received.size()) + ": " + std::string(got.error().word());
        if (*got == 0) return "download ended after " + std::to_string(received.size());
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      if (received != pattern(size, static_cast<unsigned>(i))) return "download bytes differ";
      if (auto wrote = connection.write(context, pattern(size, 100 + static_cast<unsigned>(i))); !wrote) {
        return "upload: " + std::string(wrote.error().word());
      }
      return {};
    }));
  }
  for (std::size_t i = 0; i < connections; ++i) {
    const std::string failure = clients[i].get();
    EXPECT_EQ(failure, "") << "connection " << i;
    // After a client failure the server may never set its promise, and waiting would only use up
    // the time limit.
    if (!failure.empty()) continue;
    auto matched = uploadsMatched[i].get_future();
    ASSERT_EQ(matched.wait_for(120s), std::future_status::ready) << "connection " << i;
    EXPECT_TRUE(matched.get()) << "connection " << i;
  }
}

// The parameter becomes the device's worker count, giving the suffixes Pool1, Pool2 and Pool4.
INSTANTIATE_TEST_SUITE_P(Workers, StackWireGuardTest, ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{4}),
                         [](const auto& param) { return "Pool" + std::to_string(param.param); });

}  // namespace
}  // namespace engine::netstack
