#include "host/internal/wireguard/UdpBind.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace engine::wireguard {
namespace {

struct Received {
  std::string payload;
  Endpoint from;
};

// One receive call on its own thread, with the batch shape the device uses.
std::future<Result<Received>> receiveOnce(ReceiveFunc receive) {
  return std::async(std::launch::async, [receive = std::move(receive)]() -> Result<Received> {
    std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> packets(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(4);
    std::vector<Endpoint> endpoints(4);
    auto count = receive(packets, sizes, endpoints);
    if (!count) return count.error();
    return Received{std::string(storage[0].begin(), storage[0].begin() + static_cast<std::ptrdiff_t>(sizes[0])),
                    endpoints[0]};
  });
}

TEST(UdpBindTest, CarriesDatagramsOverIpv4AndIpv6Loopback) {
  auto a = newStandardUdpBind();
  auto b = newStandardUdpBind();
  auto openA = a->open(0);
  auto openB = b->open(0);
  ASSERT_TRUE(openA && openB);
  ASSERT_EQ(openB->receivers.size(), 2u);  // IPv4 and IPv6
  EXPECT_NE(openB->port, 0);

  struct Case {
    std::string host;
    std::size_t receiver;
    std::string expectedFrom;
  };
  for (const Case& c : {Case{"127.0.0.1", 0, "127.0.0.1:" + std::to_string(openA->port)},
                        Case{"[::1]", 1, "[::1]:" + std::to_string(openA->port)}}) {
    auto pending = receiveOnce(openB->receivers[c.receiver]);
    auto to = b->parseEndpoint(c.host + ":" + std::to_string(openB->port));
    ASSERT_TRUE(to);
    std::string message = "datagram via " + c.host;
    std::span<const std::uint8_t> one[] = {
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())};
    ASSERT_TRUE(a->send(one, *to));
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->payload, message);
    EXPECT_EQ(got->from.dstToString(), c.expectedFrom);
    EXPECT_TRUE(got->from.hasSource());
  }
  a->close();
  b->close();
}

TEST(UdpBindTest, OpenTwiceFailsAndCloseEndsReceivesAndSends) {
  auto bind = newStandardUdpBind();
  auto opened = bind->open(0);
  ASSERT_TRUE(opened);
  auto again = bind->open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::bindAlreadyOpen);
  EXPECT_EQ(again.error().message(), "bind already open");

  auto pending = receiveOnce(opened->receivers[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(bind->close());
  auto ended = pending.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), ErrorCode::closedConnection);

  std::uint8_t byte = 0;
  std::span<const std::uint8_t> one[] = {std::span(&byte, 1)};
  auto sent = bind->send(one, *Endpoint::parse("127.0.0.1:9"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), ErrorCode::closedConnection);
  EXPECT_TRUE(bind->close());  // idempotent

  // The same port can be opened again once closed.
  auto reopened = bind->open(opened->port);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->port, opened->port);
  bind->close();
}

TEST(UdpBindTest, EndpointsMustBeNumeric) {
  auto bind = newStandardUdpBind();
  EXPECT_FALSE(bind->parseEndpoint("localhost:51820"));
  EXPECT_TRUE(bind->parseEndpoint("[::1]:51820"));
}

}  // namespace
}  // namespace engine::wireguard
