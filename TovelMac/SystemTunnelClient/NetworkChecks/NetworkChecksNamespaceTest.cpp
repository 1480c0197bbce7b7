/*
 * Runs the LAN probe and the route cleanup against real interfaces in a network namespace set up
 * for each test. The fixture creates the namespace, or skips the test where namespaces are
 * unavailable; inside runs work there and brings its result out. Both tests check the namespace
 * before adding an interface, then add one and check again.
 */
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/testing/TestPairing.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalNetworkObservation.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/TunnelRouteCleanup.h"
#include "TovelPlatform/testing/Namespaces.h"
#include "common/Uuid.h"

namespace tovel {
namespace {

using platform::testing::addAddress;
using platform::testing::addLan;
using platform::testing::NetworkNamespace;
using testsupport::TestPairing;

// The test shop's destination is 10.20.0.1 and its client address 10.20.0.2.
class NetworkChecksNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    ns_ = std::make_unique<NetworkNamespace>("checks");
  }

  TunnelProfile profile() const {
    return TunnelProfile::make(pairing_.approvedSite(), pairing_.shop.envelope(), testsupport::uuidFilledWith(0xe1),
                               std::nullopt, TestPairing::now);
  }

  // The callback given to the namespace returns an int status, so the real result leaves through a
  // captured variable; the type work returns must therefore be default-constructible and
  // assignable.
  template <typename Work>
  auto inside(Work work) {
    decltype(work()) result{};
    ns_->inside([&] {
      result = work();
      return 0;
    });
    return result;
  }

  TestPairing pairing_;
  std::unique_ptr<NetworkNamespace> ns_;
};

TEST_F(NetworkChecksNamespaceTest, TheProfilesDestinationOnAnEnSubnetNamesThatInterface) {
  EXPECT_EQ(inside([&] { return LocalNetworkObservation::lanInterfaceIndex(profile()); }), std::nullopt);
  addLan(*ns_, "en0", "pe0", "10.20.0.20/24");
  const auto en0 = static_cast<std::uint32_t>(ns_->inside([] { return static_cast<int>(if_nametoindex("en0")); }));
  ASSERT_NE(en0, 0u);
  EXPECT_EQ(inside([&] { return LocalNetworkObservation::observe(profile()); }),
            (LocalNetworkObservation{true, 1, 1, false, 0, en0}));
  EXPECT_EQ(inside([&] { return LocalNetworkObservation::lanInterfaceIndex(profile()); }), en0);
}

TEST_F(NetworkChecksNamespaceTest, RoutesAreClearedOnlyOnceTheTunnelIsGone) {
  const auto site = pairing_.approvedSite();
  // 1 stands for cleared and 2 for not cleared, so the 0 that result starts with cannot pass for
  // an answer.
  const auto cleared = [&] { return inside([&] { return TunnelRouteCleanup::routesCleared(site) ? 1 : 2; }); };
  EXPECT_EQ(cleared(), 1);
  const int tun = ns_->openTun("utun4");
  ASSERT_GE(tun, 0);
  // The client address on a utun interface is enough for "not cleared"; the test adds no route
  // itself.
  addAddress(*ns_, "utun4", "10.20.0.2/32");
  EXPECT_EQ(cleared(), 2);
  ::close(tun);
  EXPECT_EQ(cleared(), 1);
}

}  // namespace
}  // namespace tovel
