// The bootstrap transport on the real engine: a start, the shop's health through the
// bootstrap tunnel, and a stop, against the engine's test shop in namespaces; and what
// the engine does to the memory of the window's process meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/RemoteEnrollmentSession/BootstrapTransport.h"
#include "TovelMac/RemoteEnrollmentSession/testing/WorldInvitation.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "common/SanitizerBuild.h"
#include "host/cmd/halcyra-tunnel-engine/EngineDeviceOptions.h"
#include "host/internal/common/ProcessAllocator.h"
#include "host/internal/common/testing/WindowProcessMemory.h"
#include "host/testing/BootstrapShopWorld.h"
#include "host/testing/ScopedEnv.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using engine::testing::BootstrapShopWorld;
using testsupport::worldDocument;
using testsupport::worldUuid;

// The bootstrap transport of this world, started for the world's admission and setup
// device as the remote setup starts it, once the shop is up.
struct WorldTransport {
  WorldTransport() : keys{DeviceKeyStore::Services{secrets, {}, {}}, std::nullopt, worldUuid(BootstrapShopWorld::siteID)} {}

  bool start() {
    const DeviceIdentity setup = keys.identity(worldUuid(BootstrapShopWorld::setupDeviceID), true);
    // The shop admits the setup device whose key the store made.
    const auto setupKey = keys.privateKey(setup.deviceID);
    if (!setupKey) return false;
    world.setupKey.assign(setupKey->bytes().begin(), setupKey->bytes().end());
    if (!world.start()) return false;
    caFile.emplace("SSL_CERT_FILE", world.pki.caPem().c_str());

    // The invitation file as the shop's console would write it, read as the application reads it.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const PublicKey root = PublicKey::fromBase64(world.rootKeyBase64());
    const RemoteInvitationFile file = testsupport::worldInvitationFile(world, now);
    const VerifiedRemoteInvitation invitation = file.verify(root.fingerprint(), now, false);
    const SignedDocument admission =
        worldDocument(world.sign("remote-setup-admission", world.admissionPayload(now).dump()));
    const DeviceIdentity employee{worldUuid(BootstrapShopWorld::deviceID),
                                  PublicKey::fromBase64(world.enrolledPublicKey)};
    // Started in the device's namespace, where the engine's sockets must live.
    world.inside([&] {
      transport = std::make_unique<BootstrapTransport>(invitation, admission, setup, employee, keys);
      return 0;
    });
    return transport != nullptr;
  }

  co::PrivateMainContext main;
  BootstrapShopWorld world;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  const DeviceKeyStore keys;
  std::optional<engine::testing::ScopedEnv> caFile;
  const engine::testing::WithoutProxies withoutProxies;
  std::unique_ptr<BootstrapTransport> transport;
};

TEST(BootstrapTransportOnTheEngine, StartsAsksTheShopsHealthThroughTheTunnelAndStops) {
  if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  WorldTransport setup;
  ASSERT_TRUE(setup.start());
  BootstrapTransport& transport = *setup.transport;
  ASSERT_TRUE(engine::testing::eventually([&] { return transport.stats()["transportState"] == "direct-path-ready"; },
                                          60s))
      << transport.stats().dump();

  const auto health = co::runToCompletion(setup.main.get(), transport.request("/api/onboarding/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body),
            nlohmann::json({{"version", 1}, {"service", "onboarding"}, {"siteID", BootstrapShopWorld::siteID}}));
  const auto stats = transport.stats();
  EXPECT_EQ(stats["handshakeVerified"], true);
  EXPECT_EQ(stats["tlsVerified"], true);

  co::runToCompletion(setup.main.get(), transport.stop());
  EXPECT_EQ(transport.stats(), nlohmann::json({{"transportState", "stopped"}, {"OSRoutesChanged", false}}));
}

// During a remote setup the engine runs in the window's process, which is resident far
// above the engine's soft limit, mostly in libraries and mapped files, while its
// allocator holds less than it (the window as measured with GL in software, the engine's
// memory among it): the engine's timer checks its limit all along, finds the anonymous
// resident size under it, and never reads the allocator.
TEST(BootstrapTransportOnTheEngine, LeavesTheWindowProcessAllocatorAloneWhileTheTunnelIsUp) {
  if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
#if defined(HALCYRA_ADDRESS_SANITIZER)
  // Its quarantine keeps freed memory anonymous and resident, past the window's figures.
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#endif
  WorldTransport setup;
  ASSERT_TRUE(setup.start());
  ASSERT_TRUE(engine::testing::eventually(
      [&] { return setup.transport->stats()["transportState"] == "direct-path-ready"; }, 60s))
      << setup.transport->stats().dump();
  // The window's figures with the tunnel up: what the engine holds counts towards them.
  const engine::common::testing::WindowProcessMemory window(engine::common::testing::softwareGlWindow);
  const auto limit = engine::engineMemoryLimit();
  // The engine's threads, and the kernel's reclaim of library pages, move the resident
  // size a little from the figure as soon as it is reached; what the checks meet is
  // resident past the limit, held and anonymous resident under it.
  ASSERT_GT(engine::common::residentBytes(), limit->limit());
  ASSERT_LT(engine::common::processAllocator()->usage().held, limit->limit());
  ASSERT_LT(engine::common::anonymousResidentBytes(), limit->limit());
  const auto before = limit->counts();
  // Onboarding keeps the tunnel up for a while: a request now and then, the tunnel idle between.
  const auto start = std::chrono::steady_clock::now();
  for (int second = 1; second <= 10; ++second) {
    EXPECT_EQ(co::runToCompletion(setup.main.get(), setup.transport->request("/api/onboarding/health")).status, 200);
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
  }
  const auto after = limit->counts();
  const auto usage = engine::common::processAllocator()->usage();
  std::cout << "[ figures  ] with the tunnel up: resident " << engine::common::residentBytes() / (1 << 20)
            << " MiB, held " << usage.held / (1 << 20) << " MiB, in use " << usage.inUse() / (1 << 20) << " MiB\n";
  co::runToCompletion(setup.main.get(), setup.transport->stop());

  EXPECT_GE(after.checks - before.checks, 50u) << "the engine's timer should check its limit every 100 ms";
  EXPECT_EQ(after.walks - before.walks, 0u) << "anonymous resident under the limit, no check reads the allocator";
  EXPECT_EQ(after.trims - before.trims, 0u);
}

}  // namespace
}  // namespace tovel
