/*
 * Runs the check against real kernel state: each case sets up interfaces, addresses and routes in
 * a fresh network namespace and asks from inside it, so the host's own network plays no part.
 * Since a matching address alone gives 1, the cases about a route leave the client address
 * unassigned, and a 1 there has to come from the route. Without namespace support the cases are
 * skipped.
 */
#include "TovelPlatform/UtunRouteCheck.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelPlatform/testing/Namespaces.h"

namespace tovel::platform {
namespace {

using testing::addAddress;
using testing::addLan;
using testing::addVeth;
using testing::NetworkNamespace;

constexpr const char* destination = "10.0.0.5";
constexpr const char* clientAddress = "10.9.0.2";

// Every case builds its own namespace and checks from inside it.
class UtunRouteCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp before the namespace exists: ns_ stays null, and TearDown, which still
    // runs, touches only tun_.
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    ns_ = std::make_unique<NetworkNamespace>("route");
  }

  void TearDown() override {
    if (tun_ >= 0) ::close(tun_);
  }

  int check(const char* routeDestination = destination, const char* address = clientAddress,
            const char* prefix = "utun") {
    return ns_->inside([&] { return utunHasAddressOrRoute(routeDestination, address, prefix); });
  }

  void openTunnel(const std::string& name = "utun4") {
    tun_ = ns_->openTun(name);
    // A failed assertion returns only from this helper, not from the test that called it.
    ASSERT_GE(tun_, 0);
  }

  void closeTunnel() {
    ::close(tun_);
    // Keeps TearDown from closing the same number again, which may belong to another file by then.
    tun_ = -1;
  }

  std::unique_ptr<NetworkNamespace> ns_;
  int tun_ = -1;
};

TEST_F(UtunRouteCheckTest, NoTunnelLeavesNothing) {
  addLan(*ns_, "en0", "pe0", "10.0.0.20/24");
  EXPECT_EQ(check(), 0);
}

TEST_F(UtunRouteCheckTest, TheClientAddressOnAUtunInterfaceIsFound) {
  openTunnel();
  addAddress(*ns_, "utun4", "10.9.0.2/32");
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(check(destination, "10.9.0.3"), 0) << "another address";
  EXPECT_EQ(check(destination, clientAddress, "tun"), 0) << "another prefix";
}

TEST_F(UtunRouteCheckTest, AnIPv6ClientAddressIsFound) {
  openTunnel();
  ns_->mustRun({"ip", "-6", "addr", "add", "fd00::2/128", "dev", "utun4", "nodad"});
  EXPECT_EQ(check(destination, "fd00::2"), 1);
  EXPECT_EQ(check(destination, clientAddress), 0);
}

TEST_F(UtunRouteCheckTest, ARouteInAnotherTableThroughUtunIsFound) {
  openTunnel();
  ns_->mustRun({"ip", "route", "add", "10.0.0.5/32", "dev", "utun4", "table", "51820"});
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(check("10.0.0.6"), 0) << "a route to another destination";
}

TEST_F(UtunRouteCheckTest, AnIPv6RouteThroughUtunIsFound) {
  openTunnel();
  ns_->mustRun({"ip", "-6", "route", "add", "fd00::5/128", "dev", "utun4", "table", "51820"});
  EXPECT_EQ(check("fd00::5"), 1);
  EXPECT_EQ(check("fd00::6"), 0);
}

TEST_F(UtunRouteCheckTest, TheSameRouteThroughEn0IsNotTheTunnels) {
  addVeth(*ns_, "en0", "pe0");
  ns_->mustRun({"ip", "route", "add", "10.0.0.5/32", "dev", "en0", "table", "51820"});
  EXPECT_EQ(check(), 0);
}

TEST_F(UtunRouteCheckTest, AMultipathRouteWithOneHopThroughUtunIsFound) {
  openTunnel();
  addVeth(*ns_, "en0", "pe0");
  // The utun4 hop comes second, so a check that looked at the first hop alone would miss it.
  ns_->mustRun({"ip", "route", "add", "10.0.0.5/32", "table", "51820", "nexthop", "dev", "en0", "nexthop", "dev",
                "utun4"});
  EXPECT_EQ(check(), 1);
}

// Linux keeps a route through an interface that lost its carrier, marked link-down: it
// is still there, so it has not been cleaned up.
TEST_F(UtunRouteCheckTest, ARouteWhoseLinkIsDownStillCounts) {
  addVeth(*ns_, "utun5", "pe0", false);
  ns_->mustRun({"ip", "route", "add", "10.0.0.5/32", "dev", "utun5", "table", "51820"});
  std::string routes;
  ns_->run({"ip", "route", "show", "table", "51820"}, &routes);
  // Makes sure the kernel really marked the route; otherwise the case could pass without a link
  // that is down.
  ASSERT_NE(routes.find("linkdown"), std::string::npos) << routes;
  EXPECT_EQ(check(), 1);
}

TEST_F(UtunRouteCheckTest, ClosingTheTunDescriptorTakesAddressAndRoutesAway) {
  openTunnel();
  addAddress(*ns_, "utun4", "10.9.0.2/32");
  ns_->mustRun({"ip", "route", "add", "10.0.0.5/32", "dev", "utun4", "table", "51820"});
  // Here the address already gives 1; the next line asks for another address, so that the answer
  // has to come from the route.
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(check(destination, "10.9.0.3"), 1) << "the route alone";
  closeTunnel();
  EXPECT_EQ(check(), 0);
}

}  // namespace
}  // namespace tovel::platform
