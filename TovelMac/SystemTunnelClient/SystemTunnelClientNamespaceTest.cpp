// The client on the Linux platform against the real tunnel service, run by the test in
// a network namespace, with a wireguard-go host in a second one; and its report when no
// service runs at all.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
#include "TovelMac/SystemTunnelClient/NetworkChecks/TunnelRouteCleanup.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"
#include "TovelMac/SystemTunnelClient/testing/HelperInstallation.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelServiceWorld.h"
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Stage = NativeConnectionStage;

// The provider identifier of the application installed here. saveProfile() writes it into a saved
// profile, and the first namespace test expects it back in the report, both for the extension and
// for the profile.
constexpr const char* providerID = "com.halcyra.tovel.tunnel";

// Runs the task to its end on the given main context and turns the result into a word that
// EXPECT_EQ can compare: "none" for success, otherwise the name of what was thrown. A value
// reaches out only on success. After a failure out keeps what it held before, so a test that
// reuses one optional must look at the outcome too.
template <typename T>
std::string outcomeOf(GMainContext* context, co::Task<T> task, std::optional<T>* out = nullptr) {
  try {
    // A task without a value has nothing to store, and a variable of type void would not compile,
    // hence the choice at compile time.
    if constexpr (std::is_void_v<T>) {
      co::runToCompletion(context, std::move(task));
    } else {
      T value = co::runToCompletion(context, std::move(task));
      if (out != nullptr) out->emplace(std::move(value));
    }
  } catch (...) {
    // std::current_exception() has something to name only while the handler runs, so the name is
    // taken here and not after the try block.
    return testsupport::errorName(std::current_exception());
  }
  return "none";
}

// How long a task took on the main loop, in milliseconds, for the figures in the log.
template <typename T>
std::string timedOutcomeOf(GMainContext* context, co::Task<T> task, std::chrono::milliseconds& took) {
  // The steady clock cannot be set back or forward while a task runs, so the difference stays a
  // true duration.
  const auto began = std::chrono::steady_clock::now();
  auto outcome = outcomeOf(context, std::move(task));
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return outcome;
}

// An installation of the application in a directory of the test, with the device keys
// of two shops in a memory secret store.
class LinuxClientFixture : public ::testing::Test {
 protected:
  // Tests compare stages with the exact list of reported steps, so progress appends in order of
  // arrival and a test clears the list between two operations. The keys go straight into the
  // store, under the service name of the shop's site and the upper-case device ID. The callback
  // captures this, so it must not outlive the fixture.
  LinuxClientFixture() {
    progress = [this](Stage stage) { stages.push_back(stage); };
    for (const auto* shop : {&device, &deviceB}) {
      secrets->insertDirectly(
          SecretItemKey{.service = DeviceKeyStore::serviceName(std::nullopt, shop->pairing.trust().siteID),
                        .account = shop->pairing.deviceID.upperText()},
          shop->privateKey.bytes());
    }
  }

  // Makes a client with a platform of its own and replaces the fixture's pointer to the previous
  // platform. The settings are handed over here, so a change to them has to come first, as in the
  // SetUp methods below. The secret store is shared by the clients of one test: a second client
  // finds the same device keys, as a restarted application would.
  SystemTunnelClient makeClient() {
    platform = std::make_shared<LinuxTunnelPlatform>(settings, co::Clock::system());
    return SystemTunnelClient({.platform = platform, .clock = &co::Clock::system(), .secrets = secrets});
  }

  // Declared before settings on purpose: members are initialized in the order of declaration, and
  // settings is built from this path.
  testsupport::TemporaryDirectory directory;
  LinuxTunnelPlatform::Settings settings = testsupport::testInstallation(directory.path());
  std::shared_ptr<LinuxTunnelPlatform> platform;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  testsupport::HandoffTestDevice device{1};
  testsupport::HandoffTestDevice deviceB{2};
  std::vector<Stage> stages;
  ConnectionProgress progress;
};

// Leaves the settings as testInstallation() gives them and starts no service.
class SystemTunnelClientWithoutServiceTest : public LinuxClientFixture {};

TEST_F(SystemTunnelClientWithoutServiceTest, TheReportStillCompletes) {
  co::PrivateMainContext main;
  SystemTunnelClient client = makeClient();
  std::optional<std::string> text;
  // An assertion rather than an expectation: without a report, text would be empty and the next
  // line would dereference it.
  ASSERT_EQ(outcomeOf(main.get(), client.connectionReport(), &text), "none");
  const auto report = nlohmann::json::parse(*text);
  // A missing service shows up as empty lists. The keys are still there, and neither of the two
  // error keys below appears.
  EXPECT_EQ(report["extensions"], nlohmann::json::array());
  EXPECT_EQ(report["profiles"], nlohmann::json::array());
  EXPECT_EQ(report["appBuild"], TOVEL_BUILD_NUMBER_OF_SERVICE);
  EXPECT_FALSE(report.contains("extensionStatusError")) << *text;
  EXPECT_FALSE(report.contains("profileStatusError")) << *text;
}

// A saved profile of the shop, as an earlier connect left it.
void saveProfile(LinuxTunnelPlatform& platform, GMainContext* context, const TunnelProfile& profile) {
  // The manager comes from the platform that the client was made with, so makeClient() has to run
  // before this.
  auto manager = platform.makeManager();
  manager->profile().protocol =
      TunnelProviderProtocol{providerID, "shop.halcyra.test", testsupport::providerConfigurationFor(profile)};
  manager->profile().enabled = true;
  EXPECT_EQ(outcomeOf(context, manager->saveToPreferences()), "none");
}

// Without any service, a stop has nothing to wait for and a connect nothing to run.
TEST_F(SystemTunnelClientWithoutServiceTest, QuittingWithASavedProfileEndsAtOnceAndAConnectFailsAtOnce) {
  co::PrivateMainContext main;
  SystemTunnelClient client = makeClient();
  // The random UUID stands for an attempt that this client did not make itself.
  saveProfile(*platform, main.get(), device.profile(halcyra::Uuid::random()));

  std::chrono::milliseconds took{};
  EXPECT_EQ(timedOutcomeOf(main.get(), client.disconnect(), took), "none");
  // The outcome alone would not show a wait that ends well after a long time, so the duration has
  // a limit as well.
  EXPECT_LT(took, std::chrono::seconds(5));
  std::cout << "quit with a saved profile and no service: " << took.count() << " ms\n";

  // No helper in this installation: the activation says so at once.
  EXPECT_EQ(timedOutcomeOf(main.get(), client.connect(device.profile(halcyra::Uuid::random()), progress), took),
            "OSSystemExtensionErrorDomain 4");
  EXPECT_LT(took, std::chrono::seconds(5));
  std::cout << "connect with no service and no helper fails after " << took.count() << " ms\n";
}

// Runs the client against a real service in a network world of its own. Two devices are admitted
// at the host, one for each shop. Test bodies run through world_.computer().inside(), whose int
// result carries the verdict out: 0 for success, 1 after a failed step.
class SystemTunnelClientNamespaceTest : public LinuxClientFixture {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine that cannot build the
    // namespaces reports a skipped test with the reason.
    if (auto why = testsupport::TunnelServiceWorld::unavailableReason()) GTEST_SKIP() << *why;
    ASSERT_TRUE(world_.start());
    world_.admit(device.pairing.devicePublicKey);
    world_.admit(deviceB.pairing.devicePublicKey, addressB);
    // Has to be set before a test calls makeClient(), which passes the settings on to the
    // platform.
    settings.service.socketPath = world_.socketPath();
  }

  // Each call passes a new random UUID, so two calls give two different profiles. A test that
  // compares the attempt later keeps the profile it connected with.
  TunnelProfile profile() const {
    return testsupport::hostTunnelProfile(device, world_.tunnelHost(), halcyra::Uuid::random());
  }

  // Shop A's and shop B's tunnels, each with its own device and address at the host.
  static constexpr const char* addressB = "10.244.0.3";
  TunnelProfile shop(char which) const {
    // Every letter other than 'A' means shop B.
    return which == 'A' ? profile()
                        : testsupport::hostTunnelProfile(deviceB, world_.tunnelHost(addressB), halcyra::Uuid::random());
  }

  // Connects the shop, sees its traffic reach the host, and disconnects; false, with
  // failures recorded, when a step failed.
  bool connectCarryAndDisconnect(GMainContext* context, SystemTunnelClient& client, char which) {
    const std::string connected = outcomeOf(context, client.connect(shop(which), progress));
    EXPECT_EQ(connected, "none") << "shop " << which << ": " << serviceLog();
    if (connected != "none") return false;
    // One echo request with one second to wait for the answer, repeated by eventually(): the first
    // packets may be lost while the tunnel is still coming up.
    EXPECT_TRUE(engine::testing::eventually([&] {
      return world_.computer().run(
                 {"ping", "-c", "1", "-W", "1", testsupport::TunnelServiceWorld::hostTunnelAddress}) == 0;
    })) << "shop " << which;
    std::chrono::milliseconds took{};
    EXPECT_EQ(timedOutcomeOf(context, client.disconnect(), took), "none") << "shop " << which << ": " << serviceLog();
    std::cout << "shop " << which << " disconnected and settled in " << took.count() << " ms\n";
    return !::testing::Test::HasFailure();
  }

  // The address that tunnelAddresses() must show while the shop is connected. It has to agree with
  // the addresses admitted in SetUp.
  static std::string addressOf(char which) {
    return which == 'A' ? testsupport::TunnelServiceWorld::clientTunnelAddress : addressB;
  }

  // The IPv4 addresses on the computer's tunnel interfaces: what of the shops' tunnels runs.
  std::vector<std::string> tunnelAddresses() {
    std::string output;
    world_.computer().run({"ip", "-o", "-4", "addr", "show"}, &output);
    std::vector<std::string> addresses;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string index, name, family, address;
      words >> index >> name >> family >> address;
      if (name.rfind("utun", 0) == 0) addresses.push_back(address.substr(0, address.find('/')));
    }
    return addresses;
  }

  std::string serviceLog() const { return world_.serviceLog(); }

  testsupport::TunnelServiceWorld world_;
};

// Follows one tunnel through its whole life with a single client, and then checks that the report
// describes it as ended.
TEST_F(SystemTunnelClientNamespaceTest, PreparesConnectsCarriesTrafficDisconnectsAndReports) {
  const auto tunnelProfile = profile();
  // The client runs where its routes and interfaces are: inside the client's namespace.
  const int failures = world_.computer().inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();

    EXPECT_EQ(outcomeOf(main.get(), client.prepare(progress)), "none") << serviceLog();
    EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::stoppingPrevious));
    // Cleared so that the next list holds the stages of the connect alone.
    stages.clear();

    const std::string connected = outcomeOf(main.get(), client.connect(tunnelProfile, progress));
    EXPECT_EQ(connected, "none") << serviceLog();
    // Without a tunnel the checks below would only add failures that follow from this one.
    if (connected != "none") return 1;
    // startingComponent is expected twice, before and after the key is authorized. ElementsAre
    // checks order and number, so a stage that is added, dropped or repeated fails here.
    EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::savingConfiguration, Stage::startingComponent,
                                    Stage::authorizingKey, Stage::startingComponent, Stage::checkingShop));

    std::optional<NativeTunnelState> state;
    EXPECT_EQ(outcomeOf(main.get(), client.state(), &state), "none");
    if (state) {
      // The attempt ties the reply to this very profile and not to an earlier tunnel of the same
      // shop.
      EXPECT_EQ(state->attempt, tunnelProfile.attempt());
    }

    // Traffic through the tunnel reaches the wireguard-go host and is counted.
    EXPECT_TRUE(engine::testing::eventually(
        [&] { return world_.computer().run({"ping", "-c", "1", "-W", "1", testsupport::TunnelServiceWorld::hostTunnelAddress}) == 0; }));
    // Only the figures may lag behind the ping. The query itself must succeed in every round,
    // since the expectation inside records a failure even if a later round passes.
    EXPECT_TRUE(engine::testing::eventually([&] {
      EXPECT_EQ(outcomeOf(main.get(), client.state(), &state), "none");
      return state && state->receivedBytes > 0 && state->handshake > 0;
    }));

    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none") << serviceLog();
    EXPECT_FALSE(client.active());
    EXPECT_FALSE(client.lastCleanupError());
    // The figures were read before the tunnel went down and outlive it. The count is above zero
    // because of the ping answered earlier.
    EXPECT_TRUE(client.lastTunnelBeforeStop() && (*client.lastTunnelBeforeStop())["receivedBytes"].get<std::int64_t>() > 0);

    std::optional<std::string> text;
    EXPECT_EQ(outcomeOf(main.get(), client.connectionReport(), &text), "none");
    if (!text) return 1;
    const auto report = nlohmann::json::parse(*text);
    // The outer braces make an array with one element, the inner pairs an object: exactly one
    // extension is expected, with these five members and no others.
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
    // The tunnel is down when the report is made, so the entry has nothing live to show.
    EXPECT_FALSE(saved.contains("liveTunnel"));
    // Failed expectations do not leave the block, so they are turned into the result here.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(failures, 0);
}

// Returns to shop A at the end, so a shop that was connected before is covered as well as a new
// one. One client serves all three rounds, with a full disconnect between them.
TEST_F(SystemTunnelClientNamespaceTest, SwitchingShopsConnectsEachTime) {
  const int failures = world_.computer().inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();
    for (const char which : {'A', 'B', 'A'}) {
      if (!connectCarryAndDisconnect(main.get(), client, which)) return 1;
    }
    return 0;
  });
  EXPECT_EQ(failures, 0);
}

// Shop after shop by connect alone: each connect stops and settles the tunnel before.
TEST_F(SystemTunnelClientNamespaceTest, ConnectingAnotherShopSwitchesToItEveryTime) {
  const int failures = world_.computer().inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();
    // A std::string and not a bare literal: a range-for over a literal would also visit its
    // terminating zero, and shop() would take that for shop B.
    for (const char which : std::string("ABABA")) {
      std::chrono::milliseconds took{};
      const std::string connected = timedOutcomeOf(main.get(), client.connect(shop(which), progress), took);
      EXPECT_EQ(connected, "none") << "shop " << which << ": " << serviceLog();
      if (connected != "none") return 1;
      EXPECT_LT(took, 5s) << "shop " << which;
      std::cout << "switched to shop " << which << " in " << took.count() << " ms\n";
      EXPECT_FALSE(client.lastCleanupError()) << "shop " << which;
      // Exactly one address is expected as soon as connect returns. If the tunnel of the previous
      // shop were still up, the list would have two entries and the comparison would fail.
      EXPECT_EQ(tunnelAddresses(), std::vector{addressOf(which)}) << "shop " << which;
    }
    // The last letter of the sequence is A, so this is shop A's traffic, after four switches.
    EXPECT_TRUE(engine::testing::eventually([&] {
      return world_.computer().run(
                 {"ping", "-c", "1", "-W", "1", testsupport::TunnelServiceWorld::hostTunnelAddress}) == 0;
    }));
    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none") << serviceLog();
    // No tunnel of either shop may remain, not just the last one.
    EXPECT_TRUE(tunnelAddresses().empty());
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(failures, 0);
}

// The application ended with a tunnel up (it crashed or was killed) and is started again;
// its first act is a quit or a disconnect, which must stop what the earlier one started.
TEST_F(SystemTunnelClientNamespaceTest, AFreshClientsDisconnectStopsWhatAnEndedOneLeftRunning) {
  // In the second case the ended client had itself replaced a tunnel, so two shops were connected
  // before it went.
  const struct {
    const char* name;
    std::string shops;
  } cases[] = {
      {"one shop connected", "A"},
      {"switched from shop A to shop B", "AB"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const int failures = world_.computer().inside([&] {
      co::PrivateMainContext main;
      {
        // The inner scope ends the client without a disconnect, which leaves its tunnel to the
        // service.
        SystemTunnelClient ended = makeClient();
        for (const char which : testCase.shops) {
          EXPECT_EQ(outcomeOf(main.get(), ended.connect(shop(which), progress)), "none") << serviceLog();
        }
      }
      // Its connection to the service goes with it.
      platform.reset();
      // Shows that the tunnel outlived its client. Without this check the disconnect below could
      // succeed with nothing to stop.
      EXPECT_EQ(tunnelAddresses(), std::vector{addressOf(testCase.shops.back())});

      // This client has a new platform and has connected nothing itself. What it shares with the
      // ended one is the settings and the secret store.
      SystemTunnelClient fresh = makeClient();
      std::chrono::milliseconds took{};
      EXPECT_EQ(timedOutcomeOf(main.get(), fresh.disconnect(), took), "none") << serviceLog();
      EXPECT_LT(took, 2s);
      std::cout << testCase.name << ": the fresh client's disconnect settled in " << took.count() << " ms\n";
      EXPECT_FALSE(fresh.lastCleanupError());
      EXPECT_TRUE(tunnelAddresses().empty());
      // Both shops are checked in both cases. shop() makes a new profile here, but only its site
      // counts for the routes.
      for (const char which : std::string("AB")) {
        EXPECT_TRUE(TunnelRouteCleanup::routesCleared(shop(which).site())) << "shop " << which;
      }
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(failures, 0);
  }
}

// The service ended between two connects, by a crash or by its own stop, then started
// again: it knows none of the saved profiles, and neither does a fresh application.
TEST_F(SystemTunnelClientNamespaceTest, ConnectsAgainAfterTheServiceWasKilledOrStopped) {
  // SIGKILL cannot be caught, so the service gets no chance to tidy up. SIGTERM lets it run a stop
  // of its own.
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "kill -9" : "SIGTERM");
    const int failures = world_.computer().inside([&] {
      co::PrivateMainContext main;
      {
        SystemTunnelClient client = makeClient();
        if (!connectCarryAndDisconnect(main.get(), client, 'A')) return 1;
        // Killed while a tunnel runs: the service takes it down with it.
        EXPECT_EQ(outcomeOf(main.get(), client.connect(shop('B'), progress)), "none") << serviceLog();
        // Here the service ends with shop B's tunnel up. Further down it ends a second time, after
        // a disconnect, with no tunnel of this client running.
        world_.stopService(signal);
        if (!world_.restartService()) return 1;
        // The same client goes on with the restarted service. This call also returns false if the
        // connect to shop B above failed, because it looks at the failures of the whole test.
        if (!connectCarryAndDisconnect(main.get(), client, 'A')) return 1;
        world_.stopService(signal);
        if (!world_.restartService()) return 1;
      }
      SystemTunnelClient fresh = makeClient();
      // Shop B goes first: its last session was cut off by the end of the service and not by a
      // disconnect.
      for (const char which : {'B', 'A'}) {
        if (!connectCarryAndDisconnect(main.get(), fresh, which)) return 1;
      }
      return 0;
    });
    EXPECT_EQ(failures, 0);
  }
}

// Files in the profile directory that are no profile of ours: a stray one readable by
// everyone, and one that is not JSON.
TEST_F(SystemTunnelClientNamespaceTest, ForeignProfileFilesAreSkippedNamedAndKept) {
  const auto profiles = settings.profileDirectory;
  // Both files get a well-formed UUID as their name, so mode and content are what set them apart
  // from each other.
  const std::string stray = halcyra::Uuid::random().upperText() + ".json";
  const std::string broken = halcyra::Uuid::random().upperText() + ".json";
  const auto tunnelProfile = profile();
  const int failures = world_.computer().inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();
    EXPECT_EQ(outcomeOf(main.get(), client.prepare(progress)), "none");
    // The directory must exist by now: a stream does not create it, and permissions() throws when
    // the file is missing. The temporary stream closes at the end of its statement, so the mode is
    // set on a finished file, whatever the umask gave it.
    std::ofstream(profiles / stray) << "{}";
    std::filesystem::permissions(profiles / stray, std::filesystem::perms(0644));
    std::ofstream(profiles / broken) << "not a profile";
    std::filesystem::permissions(profiles / broken, std::filesystem::perms(0600));

    EXPECT_EQ(outcomeOf(main.get(), client.connect(tunnelProfile, progress)), "none") << serviceLog();
    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none") << serviceLog();
    // Prepares once more with the foreign files in place, after a full connect and disconnect
    // beside them.
    EXPECT_EQ(outcomeOf(main.get(), client.prepare(progress)), "none") << serviceLog();
    std::optional<std::string> text;
    EXPECT_EQ(outcomeOf(main.get(), client.connectionReport(), &text), "none");
    if (text) {
      const auto report = nlohmann::json::parse(*text);
      // Compared without order, since a directory listing promises none. The profiles list below
      // must count the connected shop's profile alone.
      EXPECT_THAT(report["skippedProfiles"], ::testing::UnorderedElementsAre(stray, broken)) << *text;
      EXPECT_EQ(report["profiles"].size(), 1u) << *text;
    }
    EXPECT_EQ(outcomeOf(main.get(), client.removeProfiles(tunnelProfile.site().trust.siteID)), "none");
    // Quitting: the model's stop routine.
    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(failures, 0);
  // Checked last, after the removal of the shop's profiles and the final disconnect: neither may
  // take a foreign file along.
  EXPECT_TRUE(std::filesystem::exists(profiles / stray));
  EXPECT_TRUE(std::filesystem::exists(profiles / broken));
}

// Installed, its state recorded, but the service not running (after a reboot or a
// crash): setting the VPN up runs the helper, which starts the installed copy again.
class SystemTunnelClientActivationTest : public LinuxClientFixture {
 protected:
  void SetUp() override {
    if (auto why = testsupport::TunnelServiceWorld::unavailableReason()) GTEST_SKIP() << *why;
    if (auto why = testsupport::HelperInstallation::unavailableReason()) GTEST_SKIP() << *why;
    // Made only after both checks have passed, which is why the member is optional.
    installation_.emplace();
    ASSERT_TRUE(world_.startWithoutService());
    world_.admit(device.pairing.devicePublicKey);
    // Replaces the fixture's settings as a whole, so it has to come before makeClient().
    settings = installation_->settings();
  }
  // Also runs after a skip in SetUp, when the optional is still empty and reset() does nothing.
  void TearDown() override { installation_.reset(); }

  testsupport::TunnelServiceWorld world_;
  std::optional<testsupport::HelperInstallation> installation_;
};

TEST_F(SystemTunnelClientActivationTest, SettingUpAStoppedServiceStartsItAgainAndConnectsThen) {
  const auto tunnelProfile = testsupport::hostTunnelProfile(device, world_.tunnelHost(), halcyra::Uuid::random());
  const int failures = world_.computer().inside([&] {
    co::PrivateMainContext main;
    SystemTunnelClient client = makeClient();
    // The first set-up installs the service and starts it.
    EXPECT_EQ(outcomeOf(main.get(), client.prepare(progress)), "none");
    // Kept to tell the first service process from the one that the second set-up starts.
    const auto first = installation_->servicePid();
    EXPECT_TRUE(first && std::filesystem::exists(installation_->stateFile()));
    installation_->stopService();

    stages.clear();
    std::chrono::milliseconds took{};
    EXPECT_EQ(timedOutcomeOf(main.get(), client.prepare(progress), took), "none");
    // The same two stages as in a set-up with a running service: the restart is not announced by a
    // stage of its own.
    EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::stoppingPrevious));
    const auto second = installation_->servicePid();
    // A different process ID shows that a new process runs and that the old one was not merely
    // found again.
    EXPECT_TRUE(second && second != first);
    std::cout << "set-up that started the stopped service: " << took.count() << " ms\n";

    // Uses the client that lived through the stop, not a fresh one.
    EXPECT_EQ(outcomeOf(main.get(), client.connect(tunnelProfile, progress)), "none");
    EXPECT_TRUE(engine::testing::eventually([&] {
      return world_.computer().run(
                 {"ping", "-c", "1", "-W", "1", testsupport::TunnelServiceWorld::hostTunnelAddress}) == 0;
    }));
    EXPECT_EQ(outcomeOf(main.get(), client.disconnect()), "none");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tovel
