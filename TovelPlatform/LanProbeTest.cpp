/*
 * Probes real kernel interfaces inside a network namespace, where names have an index and the
 * selection can be checked. SetUp() makes a fresh namespace for each test, the test adds
 * interfaces to it, and probe() and indexOf() run their calls inside it. Where namespaces are
 * unavailable, the tests are skipped.
 */
#include "TovelPlatform/LanProbe.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelPlatform/testing/InterfaceList.h"
#include "TovelPlatform/testing/Namespaces.h"

namespace tovel::platform {
namespace {

using testing::addAddress;
using testing::addLan;
using testing::InterfaceList;
using testing::NetworkNamespace;

// Every case builds its own namespace and probes from inside it.
class LanProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp() and keeps the test body from running, so no body meets a
    // null ns_.
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    ns_ = std::make_unique<NetworkNamespace>("lan");
  }

  // The callable given to inside() returns an int, so the record comes out through the captured
  // reference and the 0 carries no meaning.
  LanProbeResult probe(const char* destination) {
    LanProbeResult result;
    ns_->inside([&] {
      result = probeLanInterface(destination);
      return 0;
    });
    return result;
  }

  // Interface indexes belong to a namespace, so the lookup has to run inside too. A result of 0
  // means there is no such name.
  std::uint32_t indexOf(const std::string& name) {
    return static_cast<std::uint32_t>(ns_->inside([&] { return static_cast<int>(if_nametoindex(name.c_str())); }));
  }

  std::unique_ptr<NetworkNamespace> ns_;
};

TEST_F(LanProbeTest, AnEnInterfaceOnTheDestinationsSubnetIsSelected) {
  addLan(*ns_, "en0", "pe0", "10.0.0.20/24");
  const auto en0 = indexOf("en0");
  // Without this check, a missing en0 would turn the expected index into 0, the value for no
  // selection.
  ASSERT_NE(en0, 0u);

  EXPECT_EQ(probe("10.0.0.5"), (LanProbeResult{1, 1, 1, 0, 0, en0}));
  std::uint32_t index = 0;
  ns_->inside([&] {
    index = lanInterfaceIndexForDestination("10.0.0.5");
    return 0;
  });
  EXPECT_EQ(index, en0);

  EXPECT_EQ(probe("10.0.1.5"), (LanProbeResult{1, 1, 0, 0, 0, 0})) << "off-link";
  EXPECT_EQ(probe("10.0.0.0/24"), LanProbeResult{});
  EXPECT_EQ(probe("fd00::5"), LanProbeResult{});
}

// Both interfaces count as physical. en1 is passed over as a match because it has the destination
// address, en0 does match, and the self address then clears the selection.
TEST_F(LanProbeTest, ADestinationThisComputerHoldsSelectsNothing) {
  addLan(*ns_, "en0", "pe0", "10.0.0.20/24");
  addLan(*ns_, "en1", "pe1", "10.0.0.5/24");
  EXPECT_EQ(probe("10.0.0.5"), (LanProbeResult{1, 2, 1, 1, 0, 0}));
}

// All four addresses share the destination's /24, so only the names can keep three of them out.
TEST_F(LanProbeTest, WiFiCountsAsPhysicalWhileVethLoopbackAndTunnelsDoNot) {
  addLan(*ns_, "wl0", "pe0", "10.0.0.20/24");
  addLan(*ns_, "veth0", "pe1", "10.0.0.21/24");
  addAddress(*ns_, "lo", "10.0.0.22/24");
  // The descriptor stays open until after the probe, since a TUN interface that is not persistent
  // goes away when it is closed.
  const int tun = ns_->openTun("utun3");
  ASSERT_GE(tun, 0);
  addAddress(*ns_, "utun3", "10.0.0.23/24");

  EXPECT_EQ(probe("10.0.0.5"), (LanProbeResult{1, 1, 1, 0, 0, indexOf("wl0")}));
  ::close(tun);
}

TEST_F(LanProbeTest, AnInterfaceWithoutCarrierIsNotRunningAndDoesNotCount) {
  addLan(*ns_, "en0", "pe0", "10.0.0.20/24", false);
  EXPECT_EQ(probe("10.0.0.5"), (LanProbeResult{1, 0, 0, 0, 0, 0}));
}

TEST_F(LanProbeTest, OfTwoMatchesTheFirstInListOrderIsSelected) {
  addLan(*ns_, "en0", "pe0", "10.0.0.20/24");
  addLan(*ns_, "eth1", "pe1", "10.0.0.21/16");
  EXPECT_EQ(probe("10.0.0.5"), (LanProbeResult{1, 2, 2, 0, 0, indexOf("en0")}));
}

// Entries the system would not hand out, over interfaces that exist in the namespace.
TEST_F(LanProbeTest, MasksMissingFromTheListComeFromTheKernelAndAnUnindexableMatchLeavesTheChoiceOpen) {
  addLan(*ns_, "en0", "pe0", "10.0.0.20/24");
  const auto en0 = indexOf("en0");

  InterfaceList list;
  list.ipv4("en-gone", "10.0.0.30", "255.255.255.0", InterfaceList::upAndRunning, AF_UNSPEC)
      .ipv4("en0", "10.0.0.20", nullptr, InterfaceList::upAndRunning, -1);
  // The walk must run inside the namespace, because both the kernel's netmask query and the index
  // lookup for en0 are answered for the namespace of the caller.
  LanProbeResult result;
  ns_->inside([&] {
    result = probeLanInterface("10.0.0.5", list.head());
    return 0;
  });
  // en-gone matches through its family-less mask but has no index; en0's mask is the
  // kernel's /24.
  EXPECT_EQ(result, (LanProbeResult{1, 2, 2, 0, 1, en0}));
}

}  // namespace
}  // namespace tovel::platform
