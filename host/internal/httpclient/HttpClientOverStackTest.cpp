/*
 * Runs HttpClient over a user-space network stack instead of the host's own sockets, once with
 * IPv4 and once with IPv6. The fixture starts an HTTPS server inside a network namespace and gives
 * the client a dialer that takes each connection through the stack to that server, counting the
 * dials. Requests then show which name TLS checks, how a failed dial is reported and how fast a
 * cancel takes effect. The last test leaves the client out and drives the Unix socket bridge by
 * itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/internal/httpclient/HttpClient.h"
#include "host/internal/httpclient/UnixBridge.h"
#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/testing/NamespacedStack.h"
#include "host/testing/Netns.h"
#include "host/testing/PythonServers.h"
#include "host/testing/TcpServer.h"
#include "host/testing/TestPki.h"

namespace engine::httpclient {
namespace {

using namespace std::chrono_literals;
using common::Context;
using engine::testing::HttpsServer;
using engine::testing::NetworkNamespace;
using engine::testing::TcpServer;
using engine::testing::TestPki;

using Family = netstack::testing::LinkFamily;
constexpr Family ipv4{"IPv4", "10.202.0.1", "10.202.0.2"};
constexpr Family ipv6{"IPv6", "fd00:202::1", "fd00:202::2"};

// A shop's HTTPS server in a namespace, reached from a user-space stack over a TUN.
class StackHttpsTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    // The skip returns from here with the pointers still null, and the test body does not run.
    // Otherwise the namespace comes first, since the server is started inside it through ns.
    if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    net = std::make_unique<netstack::testing::NamespacedStack>("http", ipv4, ipv6, GetParam().stack);
    ns = &net->ns;
    stack = net->stack;
    pki = std::make_unique<TestPki>(std::vector<std::string>{"shop.example.com", GetParam().kernel});
    server = std::make_unique<HttpsServer>(GetParam().kernel, 3443, pki->leafPem(), pki->leafKey(), ns);
    ASSERT_TRUE(server->ready());
  }

  // Whatever the URL names, connections go to the server's address.
  Dialer toServer() {
    // The URL's host is ignored but its port is kept, so port 3444 reaches the right address with
    // nothing listening. The lambda holds the fixture by pointer; clients are locals of a test
    // body and go before it.
    return [this](const Context& context, std::string_view, std::uint16_t port) {
      ++dials;
      return stack->dial(context, *common::IPAddress::parse(GetParam().kernel), port);
    };
  }

  HttpClientSettings settings() {
    HttpClientSettings chosen;
    chosen.roots = TrustRoots::privatePool(TestPki::certificates(pki->caPem()));
    chosen.proxy = ProxyPolicy::none;
    chosen.dialer = toServer();
    chosen.timeout = 10s;
    return chosen;
  }

  // Destroyed in reverse order, so the server goes while the namespace that ns points into still
  // exists.
  std::unique_ptr<netstack::testing::NamespacedStack> net;
  NetworkNamespace* ns = nullptr;
  std::shared_ptr<netstack::Stack> stack;
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<HttpsServer> server;
  std::atomic<int> dials{0};
};

TEST_P(StackHttpsTest, GetAndPostTravelOverTheStack) {
  HttpClient client(settings());
  HttpRequest get;
  get.url = "https://shop.example.com:3443/json";
  auto reply = client.perform(Context::background(), get);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->verifiedTls);

  HttpRequest post;
  post.method = Method::post;
  post.url = "https://shop.example.com:3443/api/onboarding/status";
  post.headers = {{"Content-Type", "application/json"}};
  // The echoed JSON stays under the default reply cap of 32768 bytes, as an x needs no escaping.
  post.body = halcyra::Bytes(20000, 'x');
  auto echoed = client.perform(Context::background(), post);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(nlohmann::json::parse(echoed->body)["body"].get<std::string>().size(), 20000u);
  // One dial for each request, because reuseConnections is off by default.
  EXPECT_EQ(dials, 2);
}

TEST_P(StackHttpsTest, ServerNameIsTheUrlsHostNotTheDialledAddress) {
  HttpClient client(settings());
  HttpRequest request;
  // The dialer still reaches the same server, whose certificate also names the dialled address.
  // Checking that address instead of the URL's host would let this request pass.
  request.url = "https://other.example.com:3443/json";
  auto reply = client.perform(Context::background(), request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), errors::tlsFailed);
}

TEST_P(StackHttpsTest, FailedDialIsUnreachable) {
  HttpClient client(settings());
  HttpRequest request;
  request.url = "https://shop.example.com:3444/json";  // nothing listens there
  auto reply = client.perform(Context::background(), request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), errors::unreachable);
}

TEST_P(StackHttpsTest, CancelEndsARequestOverTheStackWithinASecond) {
  HttpClient client(settings());
  HttpRequest request;
  request.url = "https://shop.example.com:3443/slow";
  auto context = Context::background().withCancel();
  auto reply = std::async(std::launch::async, [&] { return client.perform(context, request); });
  // Gives the request time to get under way, so that the cancel ends a running transfer.
  std::this_thread::sleep_for(300ms);
  const auto cancelledAt = std::chrono::steady_clock::now();
  context.cancel();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  EXPECT_EQ(reply.get().error(), common::errors::cancelled);
}

int connectAbstract(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract name is a zero byte followed by exactly the bytes counted here: a 5-byte name
  // gives offsetof + 6. Passing sizeof address would make the trailing zeros part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_P(StackHttpsTest, BridgeServesOnlyThisProcess) {
  TcpServer echo(*ns, GetParam().kernel, 7100, TcpServer::echo);
  auto connection = stack->dial(Context::background().withTimeout(5s), *common::IPAddress::parse(GetParam().kernel),
                                7100);
  ASSERT_TRUE(connection) << connection.error();
  auto bridge = UnixBridge::open(std::move(connection).value());
  ASSERT_TRUE(bridge);
  const std::string& name = (*bridge)->name();

  // Another process finds the name and connects first: it is turned away.
  const std::string stranger =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect('\\0' + sys.argv[1])\n"
      "s.settimeout(5)\n"
      "try:\n"
      "    s.sendall(b'x')\n"
      "    sys.exit(0 if s.recv(10) == b'' else 1)\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    sys.exit(0)\n";
  // The script exits 0 only if its connection is closed or reset without a byte coming back. An
  // echoed byte, a timeout or a failed connect ends it with 1.
  EXPECT_EQ(engine::testing::runProgram({"/usr/bin/python3", "-c", stranger, name}), 0);

  const int own = connectAbstract(name);
  ASSERT_GE(own, 0);
  // A silent bridge then fails the read after 5 seconds instead of hanging the test.
  const timeval limit{5, 0};
  setsockopt(own, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(TcpServer::writeAll(own, "hello", 5));
  std::array<char, 5> echoed{};
  ASSERT_TRUE(TcpServer::readExactly(own, echoed.data(), echoed.size()));
  EXPECT_EQ(std::string(echoed.data(), echoed.size()), "hello");
  close(own);
}

INSTANTIATE_TEST_SUITE_P(Families, StackHttpsTest, ::testing::Values(ipv4, ipv6),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::httpclient
