/*
 * Checks parsing, refusal and the two address classes of IPAddress. The class tests pair addresses
 * just inside a range with ones just outside it, so a shifted bound or a wrong mask shows up as a
 * failure naming the address.
 */
#include "TovelCore/Foundation/IPAddress.h"

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"

namespace tovel {
namespace {

TEST(IPAddress, ParsesIPv4ThenIPv6AndKeepsTheTextAsWritten) {
  const auto v4 = IPAddress::parse("10.0.0.1");
  EXPECT_TRUE(v4.isIPv4());
  EXPECT_EQ(v4.bytes(), (halcyra::Bytes{10, 0, 0, 1}));

  const auto v6 = IPAddress::parse("FD00:0::1");
  EXPECT_FALSE(v6.isIPv4());
  EXPECT_EQ(v6.text(), "FD00:0::1");
  EXPECT_EQ(v6.bytes(), (halcyra::Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Both spellings give the same bytes, yet the objects differ because equality also compares the
  // text.
  EXPECT_EQ(IPAddress::parse("fd00::1").bytes(), v6.bytes());
  EXPECT_NE(IPAddress::parse("fd00::1"), v6);

  // The dotted tail does not make it IPv4: a mapped address keeps its 16 bytes.
  const auto mapped = IPAddress::parse("::ffff:10.0.0.1");
  EXPECT_FALSE(mapped.isIPv4());
  EXPECT_EQ(mapped.bytes().size(), 16u);
}

TEST(IPAddress, RefusesAnythingButAPlainLiteral) {
  // The entries with a NUL need std::string with an explicit length, since a plain literal would
  // be cut at the NUL. The length 13 is 8 for the address, 1 for the NUL and 4 for "junk".
  const std::string refused[] = {
      "", "10.0.0.01", "10.0.0", "10.1", "1.2.3.4.5", "256.0.0.1", "0x0a.0.0.1", " 10.0.0.1", "10.0.0.1 ",
      "10.0.0.1/24", "[fd00::1]", "fd00::1%eth0", "fd00::1/64", "fd00:::1", "shop.example", "::g",
      // inet_pton would stop at the NUL and accept the address before it.
      std::string("10.0.0.1\0junk", 13), std::string("fd00::1\0", 8), std::string("\0", 1),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_TOVEL_ERROR(IPAddress::parse(text), TovelError::invalidConfiguration);
  }
}

TEST(IPAddress, PrivateAddresses) {
  // The second octets 16 and 31 are the two ends of 172.16/12; 15 and 32 in the next list lie just
  // outside.
  for (const char* text : {"10.1.2.3", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.0.1", "fd12::1",
                           "fc00::1", "fdff:ffff::1"}) {
    EXPECT_TRUE(IPAddress::parse(text).isPrivate()) << text;
  }
  // A mapped private address is judged by its IPv6 bytes, which start with zero, so it does not
  // count as private.
  for (const char* text : {"172.15.0.1", "172.32.0.1", "100.64.0.1", "169.254.1.1", "192.169.0.1", "11.0.0.1",
                           "127.0.0.1", "8.8.8.8", "fe80::1", "fb00::1", "fe00::1", "::ffff:10.0.0.1", "::1"}) {
    EXPECT_FALSE(IPAddress::parse(text).isPrivate()) << text;
  }
}

TEST(IPAddress, UsableUnicastAddresses) {
  for (const char* text : {"198.51.100.7", "10.0.0.1", "169.1.1.1", "223.255.255.255", "1.0.0.0", "fec0::1",
                           "fd00::1", "::2", "2001:db8::1", "::fffe:10.0.0.1", "0:0:0:0:0:1:ffff:1"}) {
    EXPECT_TRUE(IPAddress::parse(text).isUsableUnicast()) << text;
  }
  for (const char* text : {"0.1.2.3", "0.0.0.0", "127.0.0.1", "169.254.1.1", "224.0.0.1", "239.1.1.1",
                           "255.255.255.255", "::", "::1", "ff02::1", "fe80::1", "febf::1", "::ffff:10.0.0.1",
                           "::ffff:0.0.0.0"}) {
    EXPECT_FALSE(IPAddress::parse(text).isUsableUnicast()) << text;
  }
}

}  // namespace
}  // namespace tovel
