// The client on the Linux platform against the real tunnel service, run by the test in
// a network namespace, with a wireguard-go host in a second one; and its report when no
// service runs at all.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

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
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"
#include "common/Base64.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"
#include "host/internal/traversal/LanLink.h"
#include "host/testing/Netns.h"
#include "host/testing/WireGuardGo.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;
using ::testing::ElementsAre;
using Stage = NativeConnectionStage;

constexpr const char* providerID = "com.halcyra.tovel.tunnel";
constexpr const char* hostLanAddress = "10.243.0.2";
constexpr const char* hostTunnelAddress = "10.244.0.2";
constexpr const char* clientTunnelAddress = "10.244.0.1";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// An installation of the application in a directory of the test: its copy of the
// tunnel service at the service's own build number, a private profile directory, the
// device key of one shop in a memory secret store.
class LinuxClientFixture : public ::testing::Test {
 protected:
  LinuxClientFixture() {
    const fs::path bundle = directory.path() / "prefix" / "lib" / "halcyra-tovel" / "SystemExtensions" /
                            (std::string(providerID) + ".systemextension");
    fs::create_directories(bundle);
    fs::create_directories(directory.path() / "prefix" / "bin");
    fs::create_directories(directory.path() / "state");
    std::ofstream(bundle / "Info.json") << "{\"CFBundleIdentifier\":\"" << providerID << "\",\"CFBundleVersion\":\""
                                        << TOVEL_BUILD_NUMBER_OF_SERVICE << "\"}";
    settings.build.identifier = "com.halcyra.tovel";
    settings.build.version = TOVEL_BUILD_NUMBER_OF_SERVICE;
    settings.executable = directory.path() / "prefix" / "bin" / "halcyra-tovel";
    settings.profileDirectory = directory.path() / "config" / "vpn-profiles";
    settings.service.socketPath = (directory.path() / "no-service.sock").string();
    settings.stateDirectory = directory.path() / "state";
    settings.signedBuild = [] { return true; };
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
  LinuxTunnelPlatform::Settings settings;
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
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "needs wireguard-go and wg";
    client_ = std::make_unique<NetworkNamespace>("stc");
    host_ = std::make_unique<NetworkNamespace>("sth");
    engine::testing::joinLan(*client_, *host_, "en", "10.243.0");
    startHost();

    // The service's socket must be reachable by the test's user; it checks callers itself.
    serviceDirectory_ = "/tmp/tovel-client-test-" + std::to_string(::getpid());
    fs::create_directories(serviceDirectory_);
    ::chmod(serviceDirectory_.c_str(), 0755);
    settings.service.socketPath = serviceDirectory_ + "/tunneld.sock";
    logPath_ = serviceDirectory_ + "/tunneld.log";
    auto& service = client_->spawn({TOVEL_TUNNELD_PATH, "--socket", settings.service.socketPath}, logPath_);
    ASSERT_TRUE(engine::testing::waitUntilReady(service, [&] { return fs::exists(settings.service.socketPath); }))
        << readFile(logPath_);
  }

  void TearDown() override {
    client_.reset();
    host_.reset();
    if (!wg_.empty()) ::unlink(("/var/run/wireguard/" + wg_ + ".sock").c_str());
    if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
    if (!serviceDirectory_.empty()) fs::remove_all(serviceDirectory_);
  }

  void startHost() {
    hostKey_ = halcyra::secureRandomBytes(32);
    wg_ = NetworkNamespace::interfaceName("wg");
    ASSERT_TRUE(engine::testing::startWireGuardGo(*host_, wg_));
    keyFile_ = "/tmp/tovel-client-host-" + std::to_string(::getpid()) + ".key";
    std::ofstream(keyFile_) << halcyra::base64Encode(hostKey_) << "\n";
    ::chmod(keyFile_.c_str(), 0600);
    host_->mustRun({"wg", "set", wg_, "listen-port", "51820", "private-key", keyFile_, "peer",
                    device.pairing.devicePublicKey.base64(), "allowed-ips", std::string(clientTunnelAddress) + "/32"});
    host_->mustRun({"ip", "addr", "add", std::string(hostTunnelAddress) + "/24", "dev", wg_});
    host_->mustRun({"ip", "link", "set", wg_, "up"});
  }

  TunnelProfile profile() const {
    const auto hostPublic = halcyra::x25519::publicKey(hostKey_);
    const testsupport::TestTunnelHost host{PublicKey(halcyra::base64Encode(*hostPublic)), hostLanAddress, 51820,
                                           hostTunnelAddress, clientTunnelAddress};
    return testsupport::hostTunnelProfile(device, host, halcyra::Uuid::random());
  }

  std::unique_ptr<NetworkNamespace> client_;
  std::unique_ptr<NetworkNamespace> host_;
  halcyra::Bytes hostKey_;
  std::string wg_;
  std::string keyFile_;
  std::string serviceDirectory_;
  std::string logPath_;
};

TEST_F(SystemTunnelClientNamespaceTest, PreparesConnectsCarriesTrafficDisconnectsAndReports) {
  const auto tunnelProfile = profile();
  // The client runs where its routes and interfaces are: inside the client's namespace.
  const int failures = client_->inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();

    EXPECT_EQ(outcomeOf(main.get(), client.prepare(progress)), "none") << readFile(logPath_);
    EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::stoppingPrevious));
    stages.clear();

    const std::string connected = outcomeOf(main.get(), client.connect(tunnelProfile, progress));
    EXPECT_EQ(connected, "none") << readFile(logPath_);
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
        [&] { return client_->run({"ping", "-c", "1", "-W", "1", hostTunnelAddress}) == 0; }));
    EXPECT_TRUE(engine::testing::eventually([&] {
      EXPECT_EQ(outcomeOf(main.get(), client.state(), &state), "none");
      return state && state->receivedBytes > 0 && state->handshake > 0;
    }));

    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none") << readFile(logPath_);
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
