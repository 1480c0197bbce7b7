// The linked engine as the service runs it, on the coordinated tunnel of the test shop
// (its coordination service and HTTPS relay, wireguard-go as its host) in a namespace:
// what keeps a tunnel's transport alive through the network's faults.
#include "TovelTunnelProvider/ProviderEngine.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/testing/BootstrapShopWorld.h"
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

}  // namespace
}  // namespace tovel::provider
