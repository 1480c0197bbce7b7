/*
 * Checks the text, byte and sockaddr forms of Endpoint against one another, and what its equality
 * covers. Each test gets its endpoints from Endpoint::parse and shares no state with the others.
 */
#include "host/internal/wireguard/Endpoint.h"

#include <gtest/gtest.h>

namespace engine::wireguard {
namespace {

TEST(EndpointTest, ParsesAndWritesBackNumericEndpoints) {
  struct Case {
    const char* text;
    int family;
    std::uint16_t port;
  };
  // Ports 0 and 65535 are the ends of the 16-bit range. The IPv6 texts are already in shortest
  // form, since the output must match them character for character.
  for (const Case& c : {Case{"192.0.2.1:51820", AF_INET, 51820}, Case{"[2001:db8::1]:1", AF_INET6, 1},
                        Case{"10.0.0.2:0", AF_INET, 0}, Case{"[::1]:65535", AF_INET6, 65535}}) {
    auto endpoint = Endpoint::parse(c.text);
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->family(), c.family);
    EXPECT_EQ(endpoint->port(), c.port);
    EXPECT_EQ(endpoint->dstToString(), c.text);
  }
}

TEST(EndpointTest, RefusesWhatIsNotANumericAddressAndPort) {
  // Near misses: 65536 is one past the range, an unbracketed IPv6 address leaves it unclear which
  // colon starts the port, and a zone must be neither empty nor an unknown interface name.
  for (const char* text : {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "host.example:1",
                           "2001:db8::1:80", "[2001:db8::1]", "[2001:db8::1]80", "[192.0.2.1]:80",
                           "192.0.2.1:80 ", "[fe80::1%]:1", "[fe80::1%nosuchif0]:1", "256.0.0.1:1"}) {
    EXPECT_FALSE(Endpoint::parse(text)) << text;
  }
}

TEST(EndpointTest, BytesAreAddressThenPortInNetworkOrder) {
  auto endpoint = Endpoint::parse("198.18.0.1:1");
  ASSERT_TRUE(endpoint);
  std::array<std::uint8_t, Endpoint::maxBytes> buffer{};
  auto bytes = endpoint->dstToBytes(buffer);
  // 0xc6 0x12 is 198.18, and port 1 must end as 00 01; little-endian order would give 01 00.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{0xc6, 0x12, 0x00, 0x01, 0x00, 0x01}));
}

TEST(EndpointTest, SockaddrRoundTripAndV4MappedSenderIsIpv4) {
  auto v6 = Endpoint::parse("[fe80::1%3]:443");
  ASSERT_TRUE(v6);
  sockaddr_storage storage{};
  socklen_t length = v6->toSockaddr(storage);
  auto back = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *v6);
  EXPECT_EQ(back->scopeId(), 3u);

  auto mapped = Endpoint::parse("[::ffff:192.0.2.7]:9");
  ASSERT_TRUE(mapped);
  length = mapped->toSockaddr(storage);
  back = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  ASSERT_TRUE(back);
  // The sender must come back as plain IPv4, without the ::ffff: prefix or brackets.
  EXPECT_EQ(back->dstToString(), "192.0.2.7:9");
}

TEST(EndpointTest, EqualityIgnoresTheStickySource) {
  auto a = *Endpoint::parse("192.0.2.1:5");
  auto b = a;
  in_pktinfo info{};
  info.ipi_ifindex = 2;
  b.setSource(info);
  // The two now differ in the source alone.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b.hasSource());
  b.clearSrc();
  EXPECT_FALSE(b.hasSource());
}

}  // namespace
}  // namespace engine::wireguard
