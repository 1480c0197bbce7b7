// The bootstrap transport on the real engine: a start, the shop's health through the
// bootstrap tunnel, and a stop, against the engine's test shop in namespaces.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/RemoteEnrollmentSession/BootstrapTransport.h"
#include "TovelMac/RemoteEnrollmentSession/testing/WorldInvitation.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "host/testing/BootstrapShopWorld.h"
#include "host/testing/ScopedEnv.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using engine::testing::BootstrapShopWorld;
using testsupport::worldDocument;
using testsupport::worldUuid;

TEST(BootstrapTransportOnTheEngine, StartsAsksTheShopsHealthThroughTheTunnelAndStops) {
  if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  co::PrivateMainContext main;
  BootstrapShopWorld world;
  auto secrets = std::make_shared<MemorySecretStore>();
  const DeviceKeyStore keys{DeviceKeyStore::Services{secrets, {}, {}}, std::nullopt,
                            worldUuid(BootstrapShopWorld::siteID)};
  const DeviceIdentity setup = keys.identity(worldUuid(BootstrapShopWorld::setupDeviceID), true);
  // The shop admits the setup device whose key the store made.
  const auto setupKey = keys.privateKey(setup.deviceID);
  ASSERT_TRUE(setupKey);
  world.setupKey.assign(setupKey->bytes().begin(), setupKey->bytes().end());
  ASSERT_TRUE(world.start());
  const engine::testing::ScopedEnv caFile("SSL_CERT_FILE", world.pki.caPem().c_str());
  const engine::testing::WithoutProxies withoutProxies;

  // The invitation file as the shop's console would write it, read as the application reads it.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const PublicKey root = PublicKey::fromBase64(world.rootKeyBase64());
  const RemoteInvitationFile file = testsupport::worldInvitationFile(world, now);
  const VerifiedRemoteInvitation invitation = file.verify(root.fingerprint(), now, false);
  const SignedDocument admission =
      worldDocument(world.sign("remote-setup-admission", world.admissionPayload(now).dump()));
  const DeviceIdentity employee{worldUuid(BootstrapShopWorld::deviceID), PublicKey::fromBase64(world.enrolledPublicKey)};

  // Started in the device's namespace, where the engine's sockets must live.
  std::unique_ptr<BootstrapTransport> transport;
  world.inside([&] {
    transport = std::make_unique<BootstrapTransport>(invitation, admission, setup, employee, keys);
    return 0;
  });
  ASSERT_TRUE(transport);
  ASSERT_TRUE(engine::testing::eventually([&] { return transport->stats()["transportState"] == "direct-path-ready"; },
                                          60s))
      << transport->stats().dump();

  const auto health = co::runToCompletion(main.get(), transport->request("/api/onboarding/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body),
            nlohmann::json({{"version", 1}, {"service", "onboarding"}, {"siteID", BootstrapShopWorld::siteID}}));
  const auto stats = transport->stats();
  EXPECT_EQ(stats["handshakeVerified"], true);
  EXPECT_EQ(stats["tlsVerified"], true);

  co::runToCompletion(main.get(), transport->stop());
  EXPECT_EQ(transport->stats(), nlohmann::json({{"transportState", "stopped"}, {"OSRoutesChanged", false}}));
}

}  // namespace
}  // namespace tovel
