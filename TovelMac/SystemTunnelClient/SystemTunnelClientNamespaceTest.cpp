// The client on the Linux platform against the real tunnel service, run by the test in
// a network namespace, with a wireguard-go host in a second one; and its report when no
// service runs at all.
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelServiceWorld.h"
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"

namespace tovel {
namespace {

using ::testing::ElementsAre;
using Stage = NativeConnectionStage;

constexpr const char* providerID = "com.halcyra.tovel.tunnel";

template <typename T>
std::string outcomeOf(GMainContext* context, co::Task<T> task, std::optional<T>* out = nullptr) {
  try {
    if constexpr (std::is_void_v<T>) {
      co::runToCompletion(context, std::move(task));
    } else {
      T value = co::runToCompletion(context, std::move(task));
      if (out != nullptr) out->emplace(std::move(value));
    }
  } catch (...) {
    return testsupport::errorName(std::current_exception());
  }
  return "none";
}

// An installation of the application in a directory of the test, with the device key
// of one shop in a memory secret store.
class LinuxClientFixture : public ::testing::Test {
 protected:
  LinuxClientFixture() {
    progress = [this](Stage stage) { stages.push_back(stage); };
    secrets->insertDirectly(SecretItemKey{.service = DeviceKeyStore::serviceName(std::nullopt, device.pairing.trust().siteID),
                                          .account = device.pairing.deviceID.upperText()},
                            device.privateKey.bytes());
  }

  SystemTunnelClient makeClient() {
    platform = std::make_shared<LinuxTunnelPlatform>(settings, co::Clock::system());
    return SystemTunnelClient({.platform = platform, .clock = &co::Clock::system(), .secrets = secrets});
  }

  testsupport::TemporaryDirectory directory;
  LinuxTunnelPlatform::Settings settings = testsupport::testInstallation(directory.path());
  std::shared_ptr<LinuxTunnelPlatform> platform;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  testsupport::HandoffTestDevice device{1};
  std::vector<Stage> stages;
  ConnectionProgress progress;
};

class SystemTunnelClientWithoutServiceTest : public LinuxClientFixture {};

TEST_F(SystemTunnelClientWithoutServiceTest, TheReportStillCompletes) {
  co::PrivateMainContext main;
  SystemTunnelClient client = makeClient();
  std::optional<std::string> text;
  ASSERT_EQ(outcomeOf(main.get(), client.connectionReport(), &text), "none");
  const auto report = nlohmann::json::parse(*text);
  EXPECT_EQ(report["extensions"], nlohmann::json::array());
  EXPECT_EQ(report["profiles"], nlohmann::json::array());
  EXPECT_EQ(report["appBuild"], TOVEL_BUILD_NUMBER_OF_SERVICE);
  EXPECT_FALSE(report.contains("extensionStatusError")) << *text;
  EXPECT_FALSE(report.contains("profileStatusError")) << *text;
}

class SystemTunnelClientNamespaceTest : public LinuxClientFixture {
 protected:
  void SetUp() override {
    if (auto why = testsupport::TunnelServiceWorld::unavailableReason()) GTEST_SKIP() << *why;
    ASSERT_TRUE(world_.start());
    world_.admit(device.pairing.devicePublicKey);
    settings.service.socketPath = world_.socketPath();
  }

  TunnelProfile profile() const {
    return testsupport::hostTunnelProfile(device, world_.tunnelHost(), halcyra::Uuid::random());
  }

  std::string serviceLog() const { return world_.serviceLog(); }

  testsupport::TunnelServiceWorld world_;
};

TEST_F(SystemTunnelClientNamespaceTest, PreparesConnectsCarriesTrafficDisconnectsAndReports) {
  const auto tunnelProfile = profile();
  // The client runs where its routes and interfaces are: inside the client's namespace.
  const int failures = world_.computer().inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();

    EXPECT_EQ(outcomeOf(main.get(), client.prepare(progress)), "none") << serviceLog();
    EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::stoppingPrevious));
    stages.clear();

    const std::string connected = outcomeOf(main.get(), client.connect(tunnelProfile, progress));
    EXPECT_EQ(connected, "none") << serviceLog();
    if (connected != "none") return 1;
    EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::savingConfiguration, Stage::startingComponent,
                                    Stage::authorizingKey, Stage::startingComponent, Stage::checkingShop));

    std::optional<NativeTunnelState> state;
    EXPECT_EQ(outcomeOf(main.get(), client.state(), &state), "none");
    if (state) {
      EXPECT_EQ(state->attempt, tunnelProfile.attempt());
    }

    // Traffic through the tunnel reaches the wireguard-go host and is counted.
    EXPECT_TRUE(engine::testing::eventually(
        [&] { return world_.computer().run({"ping", "-c", "1", "-W", "1", testsupport::TunnelServiceWorld::hostTunnelAddress}) == 0; }));
    EXPECT_TRUE(engine::testing::eventually([&] {
      EXPECT_EQ(outcomeOf(main.get(), client.state(), &state), "none");
      return state && state->receivedBytes > 0 && state->handshake > 0;
    }));

    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none") << serviceLog();
    EXPECT_FALSE(client.active());
    EXPECT_FALSE(client.lastCleanupError());
    EXPECT_TRUE(client.lastTunnelBeforeStop() && (*client.lastTunnelBeforeStop())["receivedBytes"].get<std::int64_t>() > 0);

    std::optional<std::string> text;
    EXPECT_EQ(outcomeOf(main.get(), client.connectionReport(), &text), "none");
    if (!text) return 1;
    const auto report = nlohmann::json::parse(*text);
    EXPECT_EQ(report["extensions"],
              (nlohmann::json{{{"identifier", providerID}, {"build", TOVEL_BUILD_NUMBER_OF_SERVICE}, {"enabled", true},
                               {"awaitingApproval", false}, {"uninstalling", false}}}))
        << *text;
    EXPECT_EQ(report["profiles"].size(), 1u) << *text;
    const auto& saved = report["profiles"][0];
    EXPECT_EQ(saved["status"], 1);
    EXPECT_EQ(saved["providerID"], providerID);
    EXPECT_EQ(saved["kernelRoutesCleared"], true);
    EXPECT_EQ(saved["providerStartup"]["stage"], "stopped") << *text;
    EXPECT_EQ(saved["providerStartup"]["routesCleared"], true) << *text;
    EXPECT_FALSE(saved.contains("liveTunnel"));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tovel
