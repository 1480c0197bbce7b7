/*
 * Pins down which texts become an address and which parts of a socket address count when it is
 * compared. The comparison cases take their addresses from the parser, so a failure there breaks
 * them too.
 */
#include "TovelPlatform/SocketAddress.h"

#include <cstring>

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace tovel::platform {
namespace {

TEST(HostAddress, ReadsDottedIPv4FirstThenIPv6AndNothingElse) {
  const auto ipv4 = HostAddress::parse("10.0.0.5");
  ASSERT_TRUE(ipv4);
  EXPECT_EQ(ipv4->family, AF_INET);
  EXPECT_EQ(ipv4->ipv4.s_addr, inet_addr("10.0.0.5"));

  const auto ipv6 = HostAddress::parse("fd00::2");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->family, AF_INET6);
  EXPECT_EQ(ipv6->ipv6.s6_addr[0], 0xfd);
  EXPECT_EQ(ipv6->ipv6.s6_addr[15], 0x02);

  // The colons make the dotted IPv4 attempt fail, so a mapped address stays IPv6 and is not
  // reduced to 10.0.0.5.
  const auto mapped = HostAddress::parse("::ffff:10.0.0.5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->family, AF_INET6);

  // The whole text has to be one address: a prefix length, a trailing space, a scope, brackets or
  // a three-part IPv4 form are each refused, and names are not resolved.
  for (const char* refused : {"10.0.0.0/24", "10.0.0.5 ", "", "shop.example", "fe80::1%en0", "[fd00::2]", "10.0.5"}) {
    EXPECT_FALSE(HostAddress::parse(refused)) << refused;
  }
  EXPECT_FALSE(HostAddress::parse(nullptr));
}

TEST(SameSocketAddress, ComparesOnlyTheAddressOfTheGivenFamily) {
  const auto v4 = *HostAddress::parse("10.9.0.2");
  const auto v6 = *HostAddress::parse("fd00::2");

  sockaddr_in held4{};
  held4.sin_family = AF_INET;
  held4.sin_port = htons(443);
  held4.sin_addr = v4.ipv4;
  sockaddr_in6 held6{};
  held6.sin6_family = AF_INET6;
  held6.sin6_addr = v6.ipv6;
  held6.sin6_scope_id = 7;
  const auto* as4 = reinterpret_cast<const sockaddr*>(&held4);
  const auto* as6 = reinterpret_cast<const sockaddr*>(&held6);

  EXPECT_TRUE(sameSocketAddress(as4, v4.ipv4, v6.ipv6, AF_INET)) << "the port is no part of the address";
  EXPECT_TRUE(sameSocketAddress(as6, v4.ipv4, v6.ipv6, AF_INET6)) << "the scope is not compared";
  EXPECT_FALSE(sameSocketAddress(as4, v4.ipv4, v6.ipv6, AF_INET6));
  EXPECT_FALSE(sameSocketAddress(as6, v4.ipv4, v6.ipv6, AF_INET));
  EXPECT_FALSE(sameSocketAddress(nullptr, v4.ipv4, v6.ipv6, AF_INET));

  const auto other4 = *HostAddress::parse("10.9.0.3");
  const auto other6 = *HostAddress::parse("fd00::3");
  EXPECT_FALSE(sameSocketAddress(as4, other4.ipv4, v6.ipv6, AF_INET));
  EXPECT_FALSE(sameSocketAddress(as6, v4.ipv4, other6.ipv6, AF_INET6));

  // The families agree here, so the null and mismatch checks pass and the final refusal of other
  // families is what gives false.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  EXPECT_FALSE(sameSocketAddress(&unspecified, in_addr{}, in6_addr{}, AF_UNSPEC)) << "only IPv4 and IPv6 hold addresses";
}

}  // namespace
}  // namespace tovel::platform
