/*
 * Covers IPAddress from parsing through comparison to classification, and then the privateIP rule
 * built on top of them. Classification is driven by a table with one expected flag for each
 * predicate, so an address that falls into a wrong class shows up as well as one missing from its
 * own.
 */
#include "host/internal/common/IPAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::common {
namespace {

TEST(IPAddress, ReadsBothFamiliesAndRefusesZonesAndOtherText) {
  EXPECT_TRUE(IPAddress::parse("10.0.0.1")->isV4());
  EXPECT_FALSE(IPAddress::parse("fd00::1")->isV4());
  for (std::string_view text : {"", "10.0.0", "10.0.0.1.2", "010.0.0.1", "10.0.0.256", " 10.0.0.1", "10.0.0.1/8",
                                "fe80::1%eth0", "fe80::1%25eth0", "[fd00::1]", "shop.example", "fd00:::1"}) {
    EXPECT_FALSE(IPAddress::parse(text)) << text;
  }
  // Length 9 makes the NUL part of the text, after the eight characters of a valid address.
  EXPECT_FALSE(IPAddress::parse(std::string("10.0.0.1\0", 9)));
}

TEST(IPAddress, ComparesAddressesNotTexts) {
  EXPECT_EQ(IPAddress::parse("fd00::1"), IPAddress::parse("fd00:0:0::1"));
  // Both the family and the stored bytes differ: the mapped form stays a 16-byte IPv6 address and
  // is not reduced to IPv4.
  EXPECT_NE(IPAddress::parse("10.0.0.1"), IPAddress::parse("::ffff:10.0.0.1"));
}

TEST(IPAddress, Classifies) {
  struct Case {
    const char* text;
    bool isPrivate, unspecified, loopback, multicast, linkLocal, mapped;
  };
  const Case cases[] = {
      {"10.1.2.3", true, false, false, false, false, false},
      {"172.16.0.1", true, false, false, false, false, false},
      {"172.31.255.255", true, false, false, false, false, false},
      {"172.32.0.1", false, false, false, false, false, false},
      {"192.168.5.5", true, false, false, false, false, false},
      {"192.169.0.1", false, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false},
      {"127.0.0.2", false, false, true, false, false, false},
      {"224.0.0.1", false, false, false, true, false, false},
      {"169.254.1.1", false, false, false, false, true, false},
      {"fc00::1", true, false, false, false, false, false},
      {"fdff::1", true, false, false, false, false, false},
      {"fe00::1", false, false, false, false, false, false},
      {"::", false, true, false, false, false, false},
      {"::1", false, false, true, false, false, false},
      {"ff02::1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, false, true, false},
      {"::ffff:10.0.0.1", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto address = IPAddress::parse(c.text);
    // Ends the test at an address that does not parse, before it is dereferenced.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->isPrivate(), c.isPrivate) << c.text;
    EXPECT_EQ(address->isUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(address->isLoopback(), c.loopback) << c.text;
    EXPECT_EQ(address->isMulticast(), c.multicast) << c.text;
    EXPECT_EQ(address->isLinkLocalUnicast(), c.linkLocal) << c.text;
    EXPECT_EQ(address->is4In6(), c.mapped) << c.text;
  }
}

TEST(IPAddress, PrivateRuleRefusesMappedAndZonedForms) {
  EXPECT_TRUE(privateIP("10.0.0.1"));
  EXPECT_TRUE(privateIP("fd00::1"));
  // Refused although the IPv4 address inside it is private.
  EXPECT_FALSE(privateIP("::ffff:10.0.0.1"));
  EXPECT_FALSE(privateIP("fd00::1%1"));
  EXPECT_FALSE(privateIP("8.8.8.8"));
  // Text that is no address gives plain false, so callers need no separate parse check.
  EXPECT_FALSE(privateIP("shop.example"));
}

}  // namespace
}  // namespace engine::common
