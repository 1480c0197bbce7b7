// The linked engine as the service runs it, in namespaces with wireguard-go as the peer
// (directly, or as the test shop's host behind its coordination service and HTTPS
// relay): what keeps a tunnel's transport alive through the network's changes.
#include "TovelTunnelProvider/ProviderEngine.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Hex.h"
#include "host/internal/wireguard/testing/GoPeerTunnel.h"
#include "host/testing/BootstrapShopWorld.h"
#include "host/testing/PingGap.h"
#include "host/testing/SharedWorldTest.h"

namespace tovel::provider {
namespace {

using namespace std::chrono_literals;
using engine::testing::BootstrapShopWorld;

class ProviderEngineNamespace : public engine::testing::SharedWorldTest<BootstrapShopWorld> {
 protected:
  void TearDown() override {
    if (handle_ > 0) {
      EXPECT_TRUE(engine_->stop(handle_));
    }
    world_->device.run({"nft", "delete", "table", "ip", "relaycut"});
  }

  void startCoordinated() {
    const int fd = world().openTunnelDevice();
    ASSERT_GE(fd, 0);
    handle_ = world().inside([&] {
      return engine_->start(CoordinatedTransport{world().coordination().dump()}, world().tunnelSettings(), fd);
    });
    ::close(fd);
    ASSERT_GT(handle_, 0);
  }

  std::string transportState() {
    const auto statistics = engine_->statistics(handle_);
    if (!statistics || !statistics->contains("transportState")) return "<none>";
    return (*statistics)["transportState"].get<std::string>();
  }

  // One echo through the tunnel, waiting at most a second for it.
  bool quickPing() const {
    return world_->device.run({"ping", "-c", "1", "-W", "1", BootstrapShopWorld::destination}) == 0;
  }

  // TCP to the shop's service (coordination and relay alike) answered by resets.
  void cutRelay() {
    world().device.mustRun({"nft", "add", "table", "ip", "relaycut"});
    world().device.mustRun(
        {"nft", "add", "chain", "ip", "relaycut", "out", "{ type filter hook output priority 0 ; }"});
    world().device.mustRun({"nft", "add", "rule", "ip", "relaycut", "out", "ip", "daddr", "11.0.0.3", "tcp", "dport",
                            "8443", "reject", "with", "tcp", "reset"});
  }
  void restoreRelay() { world().device.mustRun({"nft", "delete", "table", "ip", "relaycut"}); }

  std::shared_ptr<ProviderEngine> engine_ = linkedEngine();
  std::int32_t handle_ = 0;
};

class RelayCut : public ProviderEngineNamespace, public ::testing::WithParamInterface<std::chrono::seconds> {};

// A relay restart, a proxy's reset or an idle timeout: the relay's TCP connection is reset
// for a while, and the tunnel comes back by itself once the relay answers again (each new
// dial gives the direct attempt its 25 s first).
TEST_P(RelayCut, TrafficReturnsWithinThirtySecondsOfTheRelayAnsweringAgain) {
  world().takeAwayDirectPath();
  startCoordinated();
  ASSERT_TRUE(engine::testing::eventually([&] { return transportState() == "https-relay-ready"; }, 60s))
      << transportState();
  ASSERT_TRUE(world().ping());

  cutRelay();
  bool failed = false;
  const auto cutUntil = std::chrono::steady_clock::now() + GetParam();
  while (std::chrono::steady_clock::now() < cutUntil) {
    quickPing();
    failed = failed || transportState().ends_with("-failed");
  }
  EXPECT_TRUE(failed) << "the cut went unseen: " << transportState();
  restoreRelay();

  const auto reachable = std::chrono::steady_clock::now();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - reachable < 45s) back = quickPing();
  const auto gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - reachable).count();
  std::printf("relay cut for %llds: traffic again %.1f s after the relay answered (%s)\n",
              static_cast<long long>(GetParam().count()), gap, transportState().c_str());
  ASSERT_TRUE(back) << transportState();
  EXPECT_LT(gap, 30.0);
  EXPECT_EQ(transportState(), "https-relay-ready");
}

INSTANTIATE_TEST_SUITE_P(Seconds, RelayCut, ::testing::Values(3s, 20s),
                         [](const auto& param) { return std::to_string(param.param.count()) + "s"; });

// Ours reaches wireguard-go's address 198.51.100.2 by its default route, first over one
// link; then the far end of that network goes and a default route through a second link
// appears (the laptop's Ethernet beside its Wi-Fi that lost its access point). Our
// remembered source address still exists, so sends from it succeed and nothing in the
// engine alone would drop it before its next handshake; only the reply cannot come back.
TEST(ProviderEngineRoutes, ANewDefaultRouteThroughAnotherInterfaceIsFollowedWithinASecond) {
  if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "needs wireguard-go";
  engine::wireguard::testing::GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  tunnel.device->close();
  tunnel.device.reset();
  auto& ours = tunnel.ours;
  auto& theirs = tunnel.theirs;
  // Their end of the first link, which the first network's end takes away.
  std::string firstTheirs;
  theirs.run({"ip", "-o", "-4", "addr", "show", "to", "172.31.150.2/32"}, &firstTheirs);
  firstTheirs = firstTheirs.substr(firstTheirs.find(": ") + 2);
  firstTheirs = firstTheirs.substr(0, firstTheirs.find(' '));
  const auto second = engine::testing::NetworkNamespace::interfaceName("vr2");
  const auto secondTheirs = engine::testing::NetworkNamespace::interfaceName("vt2");
  ASSERT_EQ(engine::testing::runProgram({"ip", "link", "add", second, "netns", ours.name(), "type", "veth", "peer",
                                         "name", secondTheirs, "netns", theirs.name()}),
            0);
  ours.mustRun({"ip", "addr", "add", "172.31.151.1/24", "dev", second});
  // As on a network of its own, the second link's neighbours learn nothing of the first
  // link's address, so a reply to it cannot come back that way (wireguard-go answers on
  // the interface a datagram came in on).
  ours.mustRun({"sysctl", "-q", "-w", "net.ipv4.conf." + second + ".arp_ignore=1"});
  ours.mustRun({"sysctl", "-q", "-w", "net.ipv4.conf." + second + ".arp_announce=2"});
  ours.mustRun({"ip", "link", "set", second, "up"});
  theirs.mustRun({"ip", "addr", "add", "172.31.151.2/24", "dev", secondTheirs});
  theirs.mustRun({"ip", "link", "set", secondTheirs, "up"});
  theirs.mustRun({"ip", "addr", "add", "198.51.100.2/32", "dev", "lo"});
  ours.mustRun({"ip", "route", "add", "default", "via", "172.31.150.2", "metric", "100"});

  const auto tun = engine::testing::NetworkNamespace::interfaceName("tdr");
  const int fd = ours.openTun(tun);
  ASSERT_GE(fd, 0);
  ours.mustRun({"ip", "addr", "add", "10.150.0.1/24", "dev", tun});
  ours.mustRun({"ip", "link", "set", tun, "mtu", "1420"});
  const std::string settings = "private_key=" + halcyra::lowerHex(tunnel.ourKey.span()) +
                               "\nlisten_port=51820\npublic_key=" + tunnel.theirPublicHex() +
                               "\nendpoint=198.51.100.2:51821\nallowed_ip=10.150.0.2/32\n";
  auto engine = linkedEngine();
  const auto handle =
      tunnel.insideOurs([&] { return engine->start(UdpTransport{"198.51.100.2", 51821}, settings, fd); });
  ::close(fd);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(tunnel.pingFromOurs());
  ASSERT_TRUE(tunnel.pingFromTheirs());  // our endpoint now remembers its source

  const auto gap = engine::testing::longestPingGap(
      ours, "10.150.0.2",
      [&] {
        theirs.mustRun({"ip", "addr", "flush", "dev", firstTheirs});
        ours.mustRun({"ip", "route", "add", "default", "via", "172.31.151.2", "metric", "10"});
      },
      4s);
  ASSERT_TRUE(gap);
  std::printf("new default route through another interface: longest gap between replies %.2f s\n", gap->count());
  EXPECT_LT(gap->count(), 1.0);
  EXPECT_NE(tunnel.theirShow("endpoints").find("172.31.151.1:51820"), std::string::npos)
      << tunnel.theirShow("endpoints");
  EXPECT_TRUE(engine->stop(handle));
}

}  // namespace
}  // namespace tovel::provider
