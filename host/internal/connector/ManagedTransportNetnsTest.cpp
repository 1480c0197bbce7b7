// The managed transport across the NAT network: the direct path when it can be made, the
// HTTPS relay of the test shop when it cannot, and WireGuard to wireguard-go over either.
#include "host/internal/connector/ManagedTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/internal/traversal/testing/PathWords.h"
#include "host/internal/traversal/testing/ShopWorldTest.h"

namespace engine::connector {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using traversal::testing::ShopWorld;

using Words = traversal::testing::PathWords;

// Runs the transport inside the test network and follows it through its public state words.
class ManagedTransport : public traversal::testing::ShopWorldTest {
 protected:

  // Shortens the waits so that fallback happens within seconds. directLimit bounds the direct
  // attempt only when the relay is available.
  ManagedTransportSettings shortened(std::chrono::milliseconds directLimit) {
    ManagedTransportSettings settings;
    settings.bind.introduction.requestLimit = 4000ms;
    settings.bind.fallback.directLimitWithRelay = directLimit;
    settings.bind.gather = world().gather();
    return settings;
  }
  std::shared_ptr<traversal::IntroductionBind> bind(ManagedTransportSettings settings) {
    // The bind is built through inside(), like the later rebind, so that it belongs to the
    // device's side of the test network.
    auto built = world().inside([&]() -> common::Result<std::shared_ptr<traversal::IntroductionBind>> {
      return newManagedTransportBind(ShopWorld::origin, world().signer.rootKey(), world().deviceKey.span(),
                                     world().identity, std::move(settings));
    });
    EXPECT_TRUE(built);
    return built ? built.value() : nullptr;
  }
};

TEST_F(ManagedTransport, WithTheDirectPathBlockedWireGuardRunsOverTheRelay) {
  world().blockDirectPath();
  auto transport = bind(shortened(2000ms));
  ASSERT_TRUE(transport);
  // Made before the device starts, so that the first word seen is "stopped" and the whole sequence
  // can be compared.
  Words words(*transport);
  auto device = world().startDevice(transport);
  ASSERT_TRUE(device);
  ASSERT_TRUE(words.waitFor("https-relay-ready", 30s)) << transport->publicState() << "\n" << world().shop->log();
  EXPECT_EQ(words.seen(), (std::vector<std::string>{"stopped", "establishing-direct-path", "establishing-https-relay",
                                                    "https-relay-ready"}));
  ASSERT_TRUE(world().ping());
  // Sends 4 << 20 bytes, 4 MiB, so the relay has to carry many packets and not just a ping.
  EXPECT_TRUE(world().echo(4 << 20));
  const auto statistics = device->statistics();
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_TRUE(statistics[0].lastHandshake);
  EXPECT_EQ(transport->publicState(), "https-relay-ready");
  device->close();
}

TEST_F(ManagedTransport, AFailedRelayConnectionSaysSoUntilTheBindIsOpenedAgain) {
  world().blockDirectPath();
  auto transport = bind(shortened(1000ms));
  ASSERT_TRUE(transport);
  auto device = world().startDevice(transport);
  ASSERT_TRUE(device);
  // Here the earlier words do not matter, so watching begins only once the device is running.
  Words words(*transport);
  ASSERT_TRUE(words.waitFor("https-relay-ready", 30s)) << transport->publicState();
  // Breaks a relay connection that is already up, rather than preventing one from being made.
  world().shop->setFaults({{"wrong-sequence", true}});
  ASSERT_TRUE(words.waitFor("https-relay-failed", 10s)) << transport->publicState();
  // Half a second of waiting shows that the failed state stays and that the transport does not
  // reconnect unasked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(transport->publicState(), "https-relay-failed");

  // The fault must be cleared before the rebind, or the new relay connection would meet it again.
  world().shop->setFaults(json::object());
  const auto rebound = world().inside([&]() -> common::Status {
    if (!device->bindUpdate()) return common::Error("rebind");
    return {};
  });
  ASSERT_TRUE(rebound);
  Words again(*transport);
  ASSERT_TRUE(again.waitFor("https-relay-ready", 30s)) << transport->publicState();
  // Reopening starts over with the direct attempt, even though the relay was the path in use
  // before.
  EXPECT_EQ(again.seen().front(), "establishing-direct-path");
  EXPECT_TRUE(world().ping());
  device->close();
}

TEST_F(ManagedTransport, WithoutAPolicyTheDirectAttemptHasNoLimit) {
  // The offer comes after 3 seconds, well past the 1000 ms limit set below. With a policy the
  // transport would have turned to the relay by then; without one it must keep waiting and finish
  // directly.
  world().shop->setFaults({{"policy-fails", true}, {"offer-delay-seconds", 3}});
  auto transport = bind(shortened(1000ms));
  ASSERT_TRUE(transport);
  Words words(*transport);
  auto device = world().startDevice(transport);
  ASSERT_TRUE(device);
  ASSERT_TRUE(words.waitFor("direct-path-ready", 30s)) << transport->publicState();
  EXPECT_EQ(words.seen(), (std::vector<std::string>{"stopped", "establishing-direct-path", "direct-path-ready"}));
  EXPECT_TRUE(world().ping());
  device->close();
}

// The one test that waits out the real 25 seconds.
TEST_F(ManagedTransport, InRealTimeTheDirectAttemptGetsTwentyFiveSecondsBeforeTheRelay) {
  world().blockDirectPath();
  // Only the gathering is set, so the time limits keep their defaults, unlike in the tests that
  // use shortened().
  ManagedTransportSettings settings;
  settings.bind.gather = world().gather();
  auto transport = bind(std::move(settings));
  ASSERT_TRUE(transport);
  Words words(*transport);
  // Taken before the device starts, so the measured time cannot fall short of the real wait. The 5
  // seconds above 25 allow for start-up and polling.
  const auto began = std::chrono::steady_clock::now();
  auto device = world().startDevice(transport);
  ASSERT_TRUE(device);
  ASSERT_TRUE(words.waitFor("establishing-https-relay", 40s)) << transport->publicState();
  const auto fellBack = std::chrono::steady_clock::now() - began;
  EXPECT_GE(fellBack, 25s);
  EXPECT_LT(fellBack, 30s);
  ASSERT_TRUE(words.waitFor("https-relay-ready", 20s)) << transport->publicState();
  EXPECT_EQ(words.seen(), (std::vector<std::string>{"stopped", "establishing-direct-path", "establishing-https-relay",
                                                    "https-relay-ready"}));
  EXPECT_TRUE(world().ping());
  device->close();
}

}  // namespace
}  // namespace engine::connector
