/*
 * Feeds hand-built interface lists to the LAN probe and compares the whole six-number result,
 * which covers entries that a real system would hardly produce. One test covers destinations that
 * must be refused, the other walks a table of lists. Since the matching entries carry names
 * without a system index, the selected index is 0 throughout, and the tests check counting and
 * matching rather than selection.
 */
#include "TovelPlatform/LanProbe.h"

#include <gtest/gtest.h>

#include "TovelPlatform/testing/InterfaceList.h"

namespace tovel::platform {
namespace {

using testing::InterfaceList;

// The arguments follow the field order of LanProbeResult. All six have the same type, so
// reordering the struct's fields would shift these values without a compile error.
LanProbeResult record(std::uint32_t succeeded, std::uint32_t physical, std::uint32_t onlink, std::uint32_t self,
                      std::uint32_t unspecified, std::uint32_t selected) {
  return {succeeded, physical, onlink, self, unspecified, selected};
}

// Interfaces named here exist nowhere, so a match selects nothing: the index lookup of
// an existing interface is the namespace tests' part.
constexpr const char* nowhere = "en-nowhere0";

TEST(LanProbeList, OnlyDottedIPv4DestinationsAreLookedFor) {
  InterfaceList list;
  list.ipv4(nowhere, "10.0.0.20", "255.255.255.0");
  for (const char* destination : {"10.0.0.0/24", "fd00::5", "::ffff:10.0.0.5", "", "10.0.0.5 ", " 10.0.0.5",
                                  "10.0.0", "010.0.0.5", "shop.example"}) {
    EXPECT_EQ(probeLanInterface(destination, list.head()), LanProbeResult{}) << destination;
  }
  EXPECT_EQ(probeLanInterface(nullptr, list.head()), LanProbeResult{});
  // The overload without a list checks the destination before it asks for interfaces, so these
  // results do not depend on the machine running the test.
  EXPECT_EQ(probeLanInterface(nullptr), LanProbeResult{});
  EXPECT_EQ(probeLanInterface("10.0.0.0/24"), LanProbeResult{});
  EXPECT_EQ(lanInterfaceIndexForDestination(nullptr), 0u);
}

// The physical count rises before the netmask is looked at. An entry with no usable mask, or one
// off the subnet, therefore still gives 1 there and 0 for the matches.
TEST(LanProbeList, ConsidersUpRunningPhysicalIPv4EntriesAndCountsTheirSubnetMatches) {
  struct Case {
    const char* why;
    InterfaceList list;
    const char* destination;
    LanProbeResult expected;
  };
  // Up without running is too little for a physical interface to be counted, but enough for its
  // address to count as this computer's own.
  const unsigned upOnly = IFF_UP;
  Case cases[] = {
      {"on the subnet", InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0"), "10.0.0.5", record(1, 1, 1, 0, 0, 0)},
      {"off the subnet", InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0"), "10.0.1.5", record(1, 1, 0, 0, 0, 0)},
      {"an empty list", InterfaceList(), "10.0.0.5", record(1, 0, 0, 0, 0, 0)},
      {"eth and wl names count, others never",
       InterfaceList()
           .ipv4("eth-nowhere", "10.0.0.21", "255.255.255.0")
           .ipv4("wl-nowhere", "10.0.0.22", "255.255.255.0")
           .ipv4("utun3", "10.0.0.23", "255.255.255.0")
           .ipv4("bridge0", "10.0.0.24", "255.255.255.0")
           .ipv4("lo", "10.0.0.25", "255.255.255.0")
           .ipv4("veth0", "10.0.0.26", "255.255.255.0"),
       "10.0.0.5", record(1, 2, 2, 0, 0, 0)},
      {"up but not running", InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0", upOnly), "10.0.0.5",
       record(1, 0, 0, 0, 0, 0)},
      {"running but not up", InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0", IFF_RUNNING), "10.0.0.5",
       record(1, 0, 0, 0, 0, 0)},
      {"IPv6 entries are not considered", InterfaceList().ipv6(nowhere, "fd00::20"), "10.0.0.5", record(1, 0, 0, 0, 0, 0)},
      {"a zero mask matches nothing", InterfaceList().ipv4(nowhere, "10.0.0.20", "0.0.0.0"), "10.0.0.5",
       record(1, 1, 0, 0, 0, 0)},
      {"a mask with holes compares only its bits", InterfaceList().ipv4(nowhere, "10.1.0.20", "255.0.255.0"),
       "10.2.0.5", record(1, 1, 1, 0, 0, 0)},
      {"two matches", InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0").ipv4("en-nowhere1", "10.0.0.21", "255.255.0.0"),
       "10.0.0.5", record(1, 2, 2, 0, 0, 0)},
      // The mask of an unspecified family is still read where an IPv4 address sits.
      {"a netmask without a family", InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0", InterfaceList::upAndRunning, AF_UNSPEC),
       "10.0.0.5", record(1, 1, 1, 0, 1, 0)},
      {"a netmask without a family, off the subnet",
       InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0", InterfaceList::upAndRunning, AF_UNSPEC), "10.0.1.5",
       record(1, 1, 0, 0, 1, 0)},
      // Another family, or none at all, asks the kernel, which knows no such interface.
      {"a netmask of another family", InterfaceList().ipv4(nowhere, "10.0.0.20", nullptr, InterfaceList::upAndRunning, AF_INET6),
       "10.0.0.5", record(1, 1, 0, 0, 0, 0)},
      {"no netmask", InterfaceList().ipv4(nowhere, "10.0.0.20", nullptr, InterfaceList::upAndRunning, -1), "10.0.0.5",
       record(1, 1, 0, 0, 0, 0)},
      {"the destination on a considered interface", InterfaceList().ipv4(nowhere, "10.0.0.5", "255.255.255.0"),
       "10.0.0.5", record(1, 1, 0, 1, 0, 0)},
      {"the destination on any up interface, whatever its name",
       InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0").ipv4("utun3", "10.0.0.5", "255.255.255.255", upOnly),
       "10.0.0.5", record(1, 1, 1, 1, 0, 0)},
      {"the destination on a down interface is no self address",
       InterfaceList().ipv4(nowhere, "10.0.0.20", "255.255.255.0").ipv4("utun3", "10.0.0.5", "255.255.255.255", 0),
       "10.0.0.5", record(1, 1, 1, 0, 0, 0)},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and `why` tells which case failed.
  for (auto& c : cases) EXPECT_EQ(probeLanInterface(c.destination, c.list.head()), c.expected) << c.why;
}

}  // namespace
}  // namespace tovel::platform
