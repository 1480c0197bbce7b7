// The Linux platform against a tunnel service served in this process (its real socket
// protocol, with an engine and interfaces of the test's own), the profile store in a
// private directory, and stand-ins for pkexec and the activation helper.
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/testing/ChildProcess.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestWorld.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelTunnelProvider/ServiceListener.h"
#include "TovelTunnelProvider/TunnelService.h"
#include "TovelTunnelProvider/testing/InProcessAccountLookup.h"
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"
#include "host/testing/Netns.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stage = NativeConnectionStage;

constexpr const char* providerID = "com.halcyra.tovel.tunnel";

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(path, mode);
}

class NoEngine final : public provider::ProviderEngine {
 public:
  std::int32_t start(const provider::EngineTransport&, const std::string&, int) override { return 1; }
  bool stop(std::int32_t) override { return true; }
  std::optional<nlohmann::json> statistics(std::int32_t) override { return std::nullopt; }
};
class NoNetwork final : public provider::TunnelNetwork {
 public:
  std::unique_ptr<provider::TunnelInterface> open(const provider::TunnelNetworkSettings&) override {
    throw PlatformError(posixErrorDomain, EPERM);
  }
};

// A tunnel service of version `version` on a socket of the test.
class ServedService {
 public:
  static provider::TunnelService::Dependencies dependencies(const std::string& version) {
    provider::TunnelService::Dependencies made;
    made.identity = {providerID, version};
    made.engine = std::make_shared<NoEngine>();
    made.network = std::make_shared<NoNetwork>();
    return made;
  }

  ServedService(const fs::path& socket, const std::string& version, std::optional<gid_t> group = std::nullopt)
      : service_(dependencies(version)),
        listener_(service_, provider::ServiceListener::listenAt(socket, group), {},
                  testsupport::accountLookupInThisProcess()),
        thread_([this] { listener_.run(); }) {}
  ~ServedService() {
    listener_.stop();
    thread_.join();
  }

 private:
  provider::TunnelService service_;
  provider::ServiceListener listener_;
  std::thread thread_;
};

// A service that answers every request at once, except "start": that reply waits until
// the test lets it go.
class SlowStartService {
 public:
  explicit SlowStartService(const fs::path& socket)
      : listening_(provider::ServiceListener::listenAt(socket.string())), thread_([this] { serve(); }) {}
  ~SlowStartService() {
    release();
    ::shutdown(listening_.get(), SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool startAsked() const { return startAsked_; }

 private:
  void serve() {
    halcyra::FileDescriptor client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    client_ = client.get();
    for (;;) {
      std::optional<nlohmann::json> request;
      try {
        request = readServiceFrame(client.get());
      } catch (const std::exception&) {
      }
      if (!request) return;
      nlohmann::json reply = nlohmann::json::object();
      if ((*request)["command"] == "watch") reply = {{"statuses", nlohmann::json::array()}};
      if ((*request)["command"] == "start") {
        startAsked_ = true;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      try {
        writeServiceFrame(client.get(), {{"id", (*request)["id"]}, {"reply", reply}});
      } catch (const std::exception&) {
        return;
      }
    }
  }

  halcyra::FileDescriptor listening_;
  std::atomic<int> client_{-1};
  std::atomic<bool> startAsked_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread thread_;
};

class LinuxTunnelPlatformTest : public ::testing::Test {
 protected:
  LinuxTunnelPlatformTest() : clock(main.get()) {
    for (const auto& made : {bin(), bundle(), state()}) fs::create_directories(made);
    writeFile(bundle() / "Info.json",
              std::string("{\"CFBundleIdentifier\":\"") + providerID + "\",\"CFBundleVersion\":\"7\"}");
    settings.build.identifier = "com.halcyra.tovel";
    settings.build.version = "7";
    settings.executable = bin() / "halcyra-tovel";
    settings.profileDirectory = profiles();
    settings.service.socketPath = (directory.path() / "tunneld.sock").string();
    settings.service.reconnectInterval = 0ms;
    settings.stateDirectory = state();
    settings.helper.pkexec = (directory.path() / "pkexec").string();
    settings.helper.helper = bin() / "halcyra-tovel-activate";
    settings.helper.direct = false;
    settings.signedBuild = [] { return true; };
    progress = [this](Stage stage) { stages.push_back(stage); };
    // The helper that pkexec's stand-ins are asked to run.
    writeFile(settings.helper.helper, "#!/bin/sh\nexit 1\n", fs::perms(0755));
  }

  fs::path bin() const { return directory.path() / "prefix" / "bin"; }
  fs::path bundle() const {
    return directory.path() / "prefix" / "lib" / "halcyra-tovel" / "SystemExtensions" /
           (std::string(providerID) + ".systemextension");
  }
  fs::path state() const { return directory.path() / "state"; }
  fs::path profiles() const { return directory.path() / "config" / "vpn-profiles"; }

  // pkexec's stand-in: it runs the body; the gate, a FIFO, holds it until the test
  // writes a line, and it reports its start with its process id on the FIFO "started".
  // `before` runs first.
  void pkexec(const std::string& body, const std::string& before = "") {
    writeFile(settings.helper.pkexec, "#!/bin/sh\n" + before + "printf '%s\\n' $$ > '" + started().string() +
                                          "'\nread line < '" + gate().string() + "'\n" + body,
              fs::perms(0755));
    ::mkfifo(gate().c_str(), 0600);
    ::mkfifo(started().c_str(), 0600);
  }
  fs::path gate() const { return directory.path() / "gate"; }
  fs::path started() const { return directory.path() / "started"; }
  void release() {
    std::ofstream open(gate());
    open << "go\n";
  }

  std::unique_ptr<LinuxTunnelPlatform> make() { return std::make_unique<LinuxTunnelPlatform>(settings, clock); }

  struct Outcome {
    std::atomic<bool> finished{false};
    std::string error;
  };
  co::TaskHandle start(co::Task<void> task, Outcome& outcome) {
    auto body = [](co::Task<void> inner, Outcome& into) -> co::Task<void> {
      try {
        co_await std::move(inner);
      } catch (...) {
        into.error = testsupport::errorName(std::current_exception());
      }
      into.finished = true;
    };
    return co::spawn(main.get(), body(std::move(task), outcome));
  }
  void until(const std::function<bool()>& done) { co::iterateUntil(main.get(), done); }
  // Waits on a thread of its own for the stand-in to report its start, then wakes the
  // main loop; the stand-in's process id.
  pid_t untilStarted() {
    std::atomic<bool> reported{false};
    pid_t pid = -1;
    std::thread reader([&] {
      // The stand-in before this one may still hold the pipe open after its pid was read:
      // an open then goes through at once and reads nothing but its close. Open again.
      for (int tries = 0; tries < 100 && pid <= 0; ++tries) {
        std::ifstream in(started());
        in >> pid;
      }
      reported = true;
      co::post(main.get(), [] {});
    });
    until([&] { return reported.load(); });
    reader.join();
    return pid;
  }
  static bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }
  // The process has ended and been reaped (a zombie still has its entry).
  static bool gone(pid_t pid) {
    return engine::testing::eventually([&] { return !alive(pid); }, 5s);
  }

  // The platform's tasks hold the identifier by reference: it outlives them.
  const std::string id = providerID;
  testsupport::TemporaryDirectory directory;
  co::PrivateMainContext main;
  co::FakeClock clock;
  LinuxTunnelPlatform::Settings settings;
  std::vector<Stage> stages;
  ConnectionProgress progress;
};

TEST_F(LinuxTunnelPlatformTest, StatesComeFromTheServiceThenTheHelpersRecordNeverReadyThenNothing) {
  auto platform = make();
  const auto states = [&] {
    std::optional<std::vector<ExtensionState>> result;
    auto body = [&]() -> co::Task<void> { result = co_await platform->componentStates(id); };
    Outcome outcome;
    auto handle = start(body(), outcome);
    until([&] { return outcome.finished.load(); });
    EXPECT_EQ(outcome.error, "");
    return result.value_or(std::vector<ExtensionState>{});
  };
  EXPECT_EQ(states(), std::vector<ExtensionState>{});

  writeFile(state() / (std::string(providerID) + ".json"),
            std::string("{\"identifier\":\"") + providerID + "\",\"version\":\"6\",\"enabled\":true}");
  // Installed, but a service that does not answer is not ready.
  EXPECT_EQ(states(), (std::vector<ExtensionState>{{providerID, "6", false, false, false}}));

  ServedService service(settings.service.socketPath, "7");
  EXPECT_EQ(states(), (std::vector<ExtensionState>{{providerID, "7", true, false, false}}));
}

TEST_F(LinuxTunnelPlatformTest, AnInstalledCurrentServiceNeedsNoActivation) {
  ServedService service(settings.service.socketPath, "7");
  pkexec("exit 0\n");
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(stages, std::vector<Stage>{Stage::checkingComponent});
}

// The socket's mode lets only root and the service's group in. Anyone else is refused
// at connect, and a member whose account holds all its connections is refused by the
// service in a frame: either says that the service runs but not for him, no helper could
// change that, and so none is run. The callers run as a uid without an account, in a
// child, against the service's own executable.
TEST_F(LinuxTunnelPlatformTest, AUserTheServiceRefusesIsToldSoAndNoHelperRuns) {
  constexpr uid_t caller = 61200;
  constexpr gid_t serviceGroup = 64124;
  // An installation that the caller can reach and read, with the helper's stand-in,
  // which leaves a mark if it ever runs.
  const auto reachable = testsupport::testWorldDirectory() / ("socket-refusal-" + std::to_string(::getpid()));
  const auto marks = reachable / "marks";
  const auto copy = reachable / "prefix" / "lib" / "halcyra-tovel" / "SystemExtensions" /
                    (std::string(providerID) + ".systemextension");
  fs::create_directories(copy);
  fs::create_directories(reachable / "prefix" / "bin");
  fs::create_directories(marks);
  for (auto level = copy; level != reachable.parent_path(); level = level.parent_path()) {
    fs::permissions(level, fs::perms(0755));
  }
  fs::permissions(reachable / "prefix" / "bin", fs::perms(0755));
  fs::permissions(marks, fs::perms(0777));
  writeFile(copy / "Info.json",
            std::string("{\"CFBundleIdentifier\":\"") + providerID + "\",\"CFBundleVersion\":\"" +
                TOVEL_BUILD_NUMBER_OF_SERVICE + "\"}");
  settings.executable = reachable / "prefix" / "bin" / "halcyra-tovel";
  settings.service.socketPath = (reachable / "tunneld.sock").string();
  settings.stateDirectory = reachable / "state";
  settings.helper.pkexec = (reachable / "pkexec").string();
  settings.helper.helper = reachable / "prefix" / "bin" / "halcyra-tovel-activate";
  writeFile(settings.helper.helper, "#!/bin/sh\nexit 1\n", fs::perms(0755));
  writeFile(settings.helper.pkexec, "#!/bin/sh\ntouch '" + (marks / "helper-ran").string() + "'\nexit 1\n",
            fs::perms(0755));
  auto service = engine::testing::ChildProcess::start(
      {TOVEL_TUNNELD_PATH, "--socket", settings.service.socketPath, "--group", std::to_string(serviceGroup)});
  ASSERT_TRUE(engine::testing::waitUntilReady(service, [&] {
    try {
      return !TunnelServiceConnection(settings.service).hello(5s).identifier.empty();
    } catch (const PlatformError&) {
      return false;
    }
  }));
  const auto becomeCaller = [&](const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(caller, caller, caller) == 0 &&
           ::setresuid(caller, caller, caller) == 0;
  };
  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    // Another process of his holds every connection his account may open.
    bool shareHeld;
    std::string error;
  };
  const Case cases[] = {
      {"a member of the service's group", {serviceGroup}, false, ""},
      {"a user outside it", {}, false, "NEVPNErrorDomain 9"},
      {"a member whose account holds its share", {serviceGroup}, true, "NEVPNErrorDomain 10"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::optional<testsupport::ChildProcess> holder;
    if (testCase.shareHeld) {
      holder.emplace([&] {
        ::close(held[0]);
        ::close(release[1]);
        if (!becomeCaller(testCase.groups)) return 90;
        std::vector<std::unique_ptr<TunnelServiceConnection>> connections;
        for (int i = 0; i < 20; ++i) {
          auto connection = std::make_unique<TunnelServiceConnection>(settings.service);
          try {
            connection->hello(5s);
          } catch (const PlatformError&) {
            break;
          }
          connections.push_back(std::move(connection));
        }
        const auto count = static_cast<char>(connections.size());
        if (::write(held[1], &count, 1) != 1) return 91;
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(release[0], &byte, 1);
        return 0;
      });
      char count = 0;
      ASSERT_EQ(::read(held[0], &count, 1), 1);
      EXPECT_EQ(count, 8);
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    testsupport::ChildProcess child([&] {
      ::close(report[0]);
      if (!becomeCaller(testCase.groups)) return 90;
      auto platform = make();
      Outcome outcome;
      auto handle = start(platform->activate(id, progress), outcome);
      until([&] { return outcome.finished.load(); });
      const auto said = outcome.error + "\n" + std::to_string(stages.size()) + "\n";
      return ::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 91;
    });
    ::close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    ::close(report[0]);
    EXPECT_EQ(child.wait(), 0);
    // Only the component check: neither an approval asked for nor anything else.
    EXPECT_EQ(said, testCase.error + "\n1\n");
    EXPECT_FALSE(fs::exists(marks / "helper-ran"));
    ::close(release[1]);
    ::close(held[0]);
    ::close(held[1]);
    ::close(release[0]);
    if (holder) {
      EXPECT_EQ(holder->wait(), 0);
    }
  }
  fs::remove_all(reachable);
}

TEST_F(LinuxTunnelPlatformTest, AnInstalledServiceThatDoesNotAnswerIsStartedByTheHelper) {
  writeFile(state() / (std::string(providerID) + ".json"),
            std::string("{\"identifier\":\"") + providerID + "\",\"version\":\"7\",\"enabled\":true}");
  pkexec("echo '{\"event\":\"finished\"}'\n");
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  untilStarted();
  release();
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(stages, (std::vector<Stage>{Stage::checkingComponent, Stage::needsApproval}));
}

TEST_F(LinuxTunnelPlatformTest, AMissingHelperFailsAtOnceWithoutAskingAnyone) {
  fs::remove(settings.helper.helper);
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "OSSystemExtensionErrorDomain 4");
  EXPECT_EQ(stages, std::vector<Stage>{Stage::checkingComponent});
}

// The helper shuts its input before it asks, so the answer meets a closed channel.
TEST_F(LinuxTunnelPlatformTest, AHelperGoneBeforeItsAnswerIsAFailureNotTheEndOfThisProcess) {
  writeFile(settings.helper.helper,
            "#!/bin/sh\nexec 0<&-\necho '{\"event\":\"replace?\",\"installed\":{\"identifier\":\"" +
                std::string(providerID) + "\"},\"new\":{\"identifier\":\"" + providerID + "\"}}'\nexit 1\n",
            fs::perms(0755));
  settings.helper.direct = true;
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "OSSystemExtensionErrorDomain 1");
}

TEST_F(LinuxTunnelPlatformTest, WithoutItsOwnCopyNothingIsActivated) {
  fs::remove(bundle() / "Info.json");
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "invalidConfiguration");
}

TEST_F(LinuxTunnelPlatformTest, AnUnansweredAuthenticationEndsAfterNinetySecondsAsApprovalRequired) {
  ServedService service(settings.service.socketPath, "6");
  pkexec("echo '{\"event\":\"finished\"}'\n");
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  const pid_t prompt = untilStarted();
  until([&] { return stages.size() == 2; });
  EXPECT_EQ(stages, (std::vector<Stage>{Stage::checkingComponent, Stage::needsApproval}));
  clock.advance(89s);
  EXPECT_FALSE(outcome.finished);
  clock.advance(1s);
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "componentApprovalRequired");
  // The prompt nobody answered does not stay up.
  EXPECT_TRUE(gone(prompt));
}

TEST_F(LinuxTunnelPlatformTest, AHelperThatNeverAnswersWithoutApprovalTimesOut) {
  pkexec("");
  settings.helper.helper = settings.helper.pkexec;  // the stand-in, run directly
  settings.helper.direct = true;
  auto platform = make();
  Outcome outcome;
  auto handle = start(platform->activate(id, progress), outcome);
  const pid_t helper = untilStarted();
  clock.advance(90s);
  until([&] { return outcome.finished.load(); });
  EXPECT_EQ(outcome.error, "componentActivationTimedOut");
  EXPECT_EQ(stages, std::vector<Stage>{Stage::checkingComponent});
  EXPECT_TRUE(gone(helper));
}

TEST_F(LinuxTunnelPlatformTest, CancellingEndsTheActivationAtOnceAndADismissalIsTheHelpersError) {
  pkexec("exit 126\n");
  auto platform = make();
  {
    Outcome outcome;
    auto handle = start(platform->activate(id, progress), outcome);
    const pid_t prompt = untilStarted();
    handle.cancel();
    until([&] { return outcome.finished.load(); });
    EXPECT_EQ(outcome.error, "tovel.CancellationError 1");
    EXPECT_TRUE(gone(prompt));
  }
  {
    Outcome outcome;
    auto handle = start(platform->activate(id, progress), outcome);
    untilStarted();
    release();
    until([&] { return outcome.finished.load(); });
    EXPECT_EQ(outcome.error, "OSSystemExtensionErrorDomain 11");
  }
}

// A prompt that ignores the request to end is killed, and the next activation starts its
// own only once that one has gone: two prompts never stand at once.
TEST_F(LinuxTunnelPlatformTest, APromptThatWillNotEndIsKilledAndTheNextWaitsForIt) {
  pkexec("", "trap '' TERM\n");
  auto platform = make();
  Outcome first;
  auto firstHandle = start(platform->activate(id, progress), first);
  const pid_t firstPrompt = untilStarted();
  firstHandle.cancel();
  until([&] { return first.finished.load(); });

  Outcome second;
  auto secondHandle = start(platform->activate(id, progress), second);
  const pid_t secondPrompt = untilStarted();
  EXPECT_FALSE(alive(firstPrompt)) << "two prompts at once";
  clock.advance(90s);
  until([&] { return second.finished.load(); });
  EXPECT_EQ(second.error, "componentApprovalRequired");
  EXPECT_TRUE(gone(secondPrompt));
}

TEST_F(LinuxTunnelPlatformTest, AProfileReadsInvalidUntilSavedEnabledAndWhileItsFileExists) {
  auto platform = make();
  auto manager = platform->makeManager();
  auto& connection = manager->connection();
  EXPECT_EQ(connection.status(), VpnStatus::invalid);

  testsupport::HandoffTestDevice device(3);
  const auto profile = device.profile(halcyra::Uuid::random());
  manager->profile().protocol = TunnelProviderProtocol{providerID, "shop.halcyra.test",
                                                       testsupport::providerConfigurationFor(profile)};
  manager->profile().enabled = true;
  const auto run = [&](co::Task<void> task) {
    Outcome outcome;
    auto handle = start(std::move(task), outcome);
    until([&] { return outcome.finished.load(); });
    return outcome.error;
  };
  ASSERT_EQ(run(manager->saveToPreferences()), "");
  // Saved and enabled, with no service to ask: down.
  EXPECT_EQ(connection.status(), VpnStatus::disconnected);

  ServedService service(settings.service.socketPath, "7");
  const TunnelStartOptions options{1, profile.attempt().upperText()};
  // What is edited but not saved does not start: the saved copy does.
  manager->profile().protocol->providerConfiguration->erase("profile");
  ASSERT_EQ(run(connection.startTunnel(options)), "");
  EXPECT_TRUE(engine::testing::eventually([&] { return connection.status() == VpnStatus::connecting; }, 10s));

  fs::remove(profiles() / VpnProfileStore::fileName(manager->profile().id));
  EXPECT_EQ(connection.status(), VpnStatus::invalid);
}

// A tunnel that an earlier process of the application started, whose connection has
// gone with it: the profiles a fresh platform loads read its status from the first look.
TEST_F(LinuxTunnelPlatformTest, LoadedProfilesReadWhatTheServiceRunsAtOnce) {
  ServedService service(settings.service.socketPath, "7");
  testsupport::HandoffTestDevice device(5);
  const auto profile = device.profile(halcyra::Uuid::random());
  const auto finish = [&](co::Task<void> task) {
    Outcome outcome;
    auto handle = start(std::move(task), outcome);
    until([&] { return outcome.finished.load(); });
    return outcome.error;
  };
  {
    auto earlier = make();
    auto manager = earlier->makeManager();
    manager->profile().protocol =
        TunnelProviderProtocol{providerID, "shop.halcyra.test", testsupport::providerConfigurationFor(profile)};
    manager->profile().enabled = true;
    ASSERT_EQ(finish(manager->saveToPreferences()), "");
    ASSERT_EQ(finish(manager->connection().startTunnel(TunnelStartOptions{1, profile.attempt().upperText()})), "");
    // Waiting for its key, which no one hands over.
    ASSERT_TRUE(engine::testing::eventually([&] { return manager->connection().status() == VpnStatus::connecting; }, 10s));
  }

  auto fresh = make();
  std::vector<std::shared_ptr<VpnManager>> managers;
  const auto load = [](LinuxTunnelPlatform& platform, std::vector<std::shared_ptr<VpnManager>>& into) -> co::Task<void> {
    into = co_await platform.loadAllFromPreferences();
  };
  ASSERT_EQ(finish(load(*fresh, managers)), "");
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_EQ(managers[0]->connection().status(), VpnStatus::connecting);
}

// The start's round trip runs off the main loop: a timer of the loop keeps firing every
// 100 ms while the service takes 4 s to answer.
TEST_F(LinuxTunnelPlatformTest, AServiceSlowToAnswerAStartLeavesTheMainLoopRunning) {
  auto platform = make();
  auto manager = platform->makeManager();
  testsupport::HandoffTestDevice device(4);
  const auto profile = device.profile(halcyra::Uuid::random());
  manager->profile().protocol =
      TunnelProviderProtocol{providerID, "shop.halcyra.test", testsupport::providerConfigurationFor(profile)};
  manager->profile().enabled = true;
  {
    Outcome saved;
    auto handle = start(manager->saveToPreferences(), saved);
    until([&] { return saved.finished.load(); });
    ASSERT_EQ(saved.error, "");
  }

  SlowStartService service(settings.service.socketPath);
  int ticks = 0;
  GSource* timer = g_timeout_source_new(100);
  g_source_set_callback(
      timer, [](gpointer counted) -> gboolean { return ++*static_cast<int*>(counted), G_SOURCE_CONTINUE; }, &ticks,
      nullptr);
  g_source_attach(timer, main.get());

  Outcome started;
  TunnelStartOptions options{1, profile.attempt().upperText()};
  auto handle = start(manager->connection().startTunnel(std::move(options)), started);
  // A stop asked meanwhile does not wait for the service either.
  manager->connection().stopTunnel();
  until([&] { return ticks >= 40; });
  EXPECT_TRUE(service.startAsked());
  EXPECT_FALSE(started.finished);
  service.release();
  until([&] { return started.finished.load(); });
  EXPECT_EQ(started.error, "");
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace
}  // namespace tovel
