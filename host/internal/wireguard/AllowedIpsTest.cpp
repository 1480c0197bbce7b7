/*
 * Checks longest-prefix lookup, the moving and removal of networks by owner, and the parsing of
 * prefix text. The table tests insert parsed prefixes and query them with raw address bytes; each
 * builds its own table, so their order does not matter.
 */
#include "host/internal/wireguard/AllowedIps.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::wireguard {
namespace {

// A full-length prefix keeps all address bits. The result is cut to the family's size because
// lookup tells the families apart by length. The text must be a valid address, as the parse result
// is not checked.
std::vector<std::uint8_t> addressOf(const std::string& text) {
  auto prefix = IpPrefix::parse(text + (text.find(':') == std::string::npos ? "/32" : "/128"));
  return {prefix->address.begin(), prefix->address.begin() + static_cast<std::ptrdiff_t>(prefix->addressSize())};
}

TEST(AllowedIpsTest, LongestPrefixWinsInBothFamilies) {
  AllowedIps<std::string> table;
  for (auto [prefix, owner] : {std::pair{"0.0.0.0/0", "default"}, std::pair{"10.0.0.0/8", "ten"},
                               std::pair{"10.1.0.0/16", "ten-one"}, std::pair{"10.1.2.3/32", "host"},
                               std::pair{"::/0", "default6"}, std::pair{"fd00::/8", "ula"},
                               std::pair{"fd00:1::/32", "ula-one"}, std::pair{"fd00:1::7/128", "host6"}}) {
    table.insert(*IpPrefix::parse(prefix), owner);
  }
  struct Case {
    const char* address;
    const char* owner;
  };
  for (const Case& c : {Case{"10.1.2.3", "host"}, Case{"10.1.2.4", "ten-one"}, Case{"10.2.0.1", "ten"},
                        Case{"192.0.2.1", "default"}, Case{"fd00:1::7", "host6"}, Case{"fd00:1::8", "ula-one"},
                        Case{"fd00:2::1", "ula"}, Case{"2001:db8::1", "default6"}}) {
    const auto* owner = table.lookup(addressOf(c.address));
    ASSERT_NE(owner, nullptr) << c.address;
    EXPECT_EQ(*owner, c.owner) << c.address;
  }
  // Five bytes fit neither family, so even the default routes must not match.
  EXPECT_EQ(table.lookup(std::vector<std::uint8_t>(5)), nullptr);
}

TEST(AllowedIpsTest, NetworksMoveBetweenOwnersAndLeaveWithThem) {
  AllowedIps<std::string> table;
  table.insert(*IpPrefix::parse("10.0.0.0/24"), "a");
  table.insert(*IpPrefix::parse("10.0.0.77/24"), "b");  // host bits cleared: the same network
  EXPECT_EQ(*table.lookup(addressOf("10.0.0.1")), "b");
  EXPECT_TRUE(table.prefixesOf("a").empty());
  table.insert(*IpPrefix::parse("10.0.1.0/24"), "a");
  table.removeByOwner("b");
  // There is no default route here, so once "b" is removed nothing covers the address.
  EXPECT_EQ(table.lookup(addressOf("10.0.0.1")), nullptr);
  EXPECT_EQ(*table.lookup(addressOf("10.0.1.1")), "a");
  ASSERT_EQ(table.prefixesOf("a").size(), 1u);
  EXPECT_EQ(table.prefixesOf("a")[0].toString(), "10.0.1.0/24");
}

TEST(IpPrefixTest, ParsesOnlyAddressesWithAPrefixLength) {
  EXPECT_EQ(IpPrefix::parse("10.1.2.3/8")->toString(), "10.0.0.0/8");
  // A /60 ends inside the fourth group and clears its low four bits, which hold the 3.
  EXPECT_EQ(IpPrefix::parse("fd00:1:2:3::9/60")->toString(), "fd00:1:2::/60");
  EXPECT_EQ(IpPrefix::parse("0.0.0.0/0")->toString(), "0.0.0.0/0");
  // Covers a missing or empty length, one above the family's maximum, trailing letters, an
  // incomplete or absent address, and a host name.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/", "10.0.0.1/33", "10.0.0.1/a", "::/129", "10.0.0/8", "/8",
                          "10.0.0.1/08x", "host/8"}) {
    EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace engine::wireguard
