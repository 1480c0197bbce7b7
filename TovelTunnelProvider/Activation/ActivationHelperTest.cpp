// The activation helper run as root against an installation of the test's own: a
// trusted prefix with the signed bundle, and state and run directories beside it.
#include "TovelTunnelProvider/Activation/ActivationHelper.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <linux/fs.h>
#include <stdio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <seccomp.h>

#include "TovelMac/SystemTunnelClient/Activation/ActivationHelperProcess.h"
#include "TovelMac/SystemTunnelClient/BuildTrust/testing/TrustedTestDirectory.h"
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"
#include "common/ProcessDescriptor.h"
#include "host/testing/Netns.h"

namespace tovel::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* identifier = TOVEL_PROVIDER_IDENTIFIER;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(path, mode);
}

bool sameBytes(const fs::path& one, const fs::path& other) {
  std::ifstream a(one, std::ios::binary);
  std::ifstream b(other, std::ios::binary);
  std::vector<char> blockA(1 << 20);
  std::vector<char> blockB(1 << 20);
  while (a && b) {
    a.read(blockA.data(), static_cast<std::streamsize>(blockA.size()));
    b.read(blockB.data(), static_cast<std::streamsize>(blockB.size()));
    if (a.gcount() != b.gcount() || !std::equal(blockA.begin(), blockA.begin() + a.gcount(), blockB.begin())) {
      return false;
    }
  }
  return a.eof() && b.eof();
}

void appendFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// A directory with the immutable flag set while the object lives; false where the file
// system has no such flag.
class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(const fs::path& path) : directory_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (!directory_ || ::ioctl(directory_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(directory_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableDirectory() {
    int flags = 0;
    if (!set_ || ::ioctl(directory_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(directory_.get(), FS_IOC_SETFLAGS, &flags), 0);
  }
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
  explicit operator bool() const { return set_; }

 private:
  halcyra::FileDescriptor directory_;
  bool set_ = false;
};

// A process that has ended may linger as a zombie until its new parent reaps it.
bool running(pid_t pid) {
  const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// The outcome of one run of the application's helper runner.
struct HelperRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::optional<std::exception_ptr> outcome;
  std::shared_ptr<ActivationHelperRun> handle;

  void start(const ActivationHelperCommand& command) {
    handle = runActivationHelper(
        command, identifier,
        [this] {
          std::lock_guard lock(mutex);
          order.push_back("needsApproval");
          changed.notify_all();
        },
        [this](std::exception_ptr error) {
          std::lock_guard lock(mutex);
          order.push_back("finished");
          outcome = error;
          changed.notify_all();
        });
  }
  bool waitFor(std::size_t events, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return order.size() >= events; });
  }
  // "success", or the failure's domain and code.
  std::string result() {
    std::lock_guard lock(mutex);
    if (!outcome) return "none";
    if (!*outcome) return "success";
    try {
      std::rethrow_exception(*outcome);
    } catch (const Error& error) {
      return error.domain() + " " + std::to_string(error.code());
    } catch (...) {
      return "unknown";
    }
  }
};

class ActivationHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    if (std::string(TOVEL_VENDOR_TEST_KEY).empty()) GTEST_SKIP() << "a packager's vendor key is built in";
    directory_ = std::make_unique<testing::TrustedTestDirectory>("activation");
    base_ = directory_->path();
    paths_ = {base_ / "prefix", base_ / "state", base_ / "run"};
    bundle_ = paths_.bundle(identifier);
    fs::create_directories(paths_.prefix / "bin");
    fs::permissions(paths_.prefix, fs::perms(0755));
    fs::permissions(paths_.prefix / "bin", fs::perms(0755));
    fs::copy_file(TOVEL_ACTIVATE_PATH, paths_.prefix / "bin" / "halcyra-tovel-activate");
    freshBundle();
  }

  void TearDown() override {
    stopService();
    directory_.reset();
  }

  // The signed bundle of version 5, made anew; a bundle that is only to be refused
  // carries a small stand-in for the service.
  void freshBundle(bool realService = true) {
    fs::remove_all(bundle_);
    fs::create_directories(bundle_);
    for (auto directory = bundle_; directory != paths_.prefix; directory = directory.parent_path()) {
      fs::permissions(directory, fs::perms(0755));
    }
    const auto service = bundle_ / ActivationPaths::serviceExecutable;
    if (realService) {
      fs::copy_file(TOVEL_TUNNELD_PATH, service);
    } else {
      writeFile(service, "#!/bin/sh\nexit 1\n", fs::perms(0755));
    }
    fs::copy_file(unitSource(), bundle_ / ActivationPaths::serviceUnit);
    sign(bundle_ / ActivationPaths::serviceUnit);
    bundleVersion("5");
  }
  static fs::path unitSource() {
    return fs::path(TOVEL_SOURCE_PATH) / "TovelTunnelProvider" / ActivationPaths::serviceUnit;
  }

  static void sign(const fs::path& file) {
    ASSERT_EQ(engine::testing::runProgram(
                  {std::string(TOVEL_SOURCE_PATH) + "/tools/sign", TOVEL_VENDOR_TEST_KEY, "test-install", file}),
              0);
  }

  void bundleVersion(const std::string& version) {
    writeFile(bundle_ / "Info.json",
              "{\"CFBundleIdentifier\":\"" + std::string(identifier) + "\",\"CFBundleVersion\":\"" + version + "\"}");
    sign(bundle_ / "Info.json");
    sign(bundle_ / ActivationPaths::serviceExecutable);
  }

  // The helper's events for one run in this process, with the answers given.
  std::vector<nlohmann::json> activate(const std::string& answers = "", std::function<void()> afterVerification = {}) {
    auto settings = settings_;
    if (afterVerification) {
      settings.watch = [afterVerification](InstallStep step, const fs::path&) {
        if (step == InstallStep::verified) afterVerification();
      };
    }
    return activateWith(answers, std::move(settings));
  }
  std::vector<nlohmann::json> activateWith(const std::string& answers, ActivationSettings settings) {
    std::istringstream in(answers);
    std::ostringstream out;
    std::ostringstream reasons;
    ActivationHelper helper(paths_, VendorKey::builtIn(), starter_, state_, std::move(settings));
    helper.run(identifier, in, out, reasons);
    reasons_ = reasons.str();
    std::vector<nlohmann::json> events;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    return events;
  }

  std::optional<pid_t> servicePid() const {
    std::ifstream in(paths_.runDirectory / "tunneld.pid");
    pid_t pid = 0;
    if (!(in >> pid)) return std::nullopt;
    return pid;
  }

  // Ends the service its pid file names, and waits for it to be gone, so that the next
  // test's service never meets this one on the socket.
  void stopService() {
    const auto pid = servicePid();
    if (!pid) return;
    const auto handle = halcyra::openProcessDescriptor(*pid);
    if (!handle) return;
    const auto ended = [&](int milliseconds) {
      pollfd wait{handle.get(), POLLIN, 0};
      return ::poll(&wait, 1, milliseconds) == 1;
    };
    if (halcyra::signalProcess(handle, SIGTERM) && ended(10000)) return;
    halcyra::signalProcess(handle, SIGKILL);
    EXPECT_TRUE(ended(10000)) << "the service " << *pid << " outlived SIGKILL";
  }

  std::string serviceVersion() {
    TunnelServiceConnection::Options options;
    options.socketPath = paths_.socket();
    TunnelServiceConnection connection(options);
    return connection.hello(5s).version;
  }

  // Version 5 installed and its service running, a copy of that service kept aside, and
  // version 6 in the bundle; the service's pid, none when the install failed.
  std::optional<pid_t> installThenSignAnother() {
    if (activate() != std::vector{finished()}) return std::nullopt;
    fs::copy_file(paths_.installed(identifier) / ActivationPaths::serviceExecutable, oldService());
    rebuild("6");
    return servicePid();
  }
  // The bundle of another build: its service differs in its bytes (after an ELF's last
  // section, which changes nothing of what runs), its Info.json in its version.
  void rebuild(const std::string& version) {
    appendFile(bundle_ / ActivationPaths::serviceExecutable, "build " + version);
    bundleVersion(version);
  }
  // The version that the installed copy's own Info.json names.
  std::string installedVersion() const {
    const auto info = ExtensionBundle::readJsonObject(paths_.installed(identifier) / "Info.json");
    return info && info->contains("CFBundleVersion") ? (*info)["CFBundleVersion"].get<std::string>() : "";
  }
  fs::path oldService() const { return base_ / "installed-before"; }

  nlohmann::json state() const { return nlohmann::json::parse(readFile(paths_.stateFile(identifier))); }

  static nlohmann::json finished() { return {{"event", "finished"}}; }
  static nlohmann::json failed(std::int64_t code) {
    return {{"event", "failed"}, {"domain", "OSSystemExtensionErrorDomain"}, {"code", code}};
  }

  std::unique_ptr<testing::TrustedTestDirectory> directory_;
  fs::path base_;
  ActivationPaths paths_;
  fs::path bundle_;
  // What the last run wrote on its standard error.
  std::string reasons_;
  // How the helper's runs start the service and tell its state.
  ServiceStarter starter_ = startServiceDirectly;
  ServiceState state_;
  ActivationSettings settings_;
};

TEST_F(ActivationHelperTest, InstallsStartsKeepsTheSameVersionAndReplacesANewOne) {
  EXPECT_EQ(activate(), std::vector{finished()});
  EXPECT_EQ(state(), nlohmann::json({{"identifier", identifier}, {"version", "5"}, {"enabled", true}}));
  const auto first = servicePid();
  ASSERT_TRUE(first);
  EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);

  // The same version: no question, and the running service stays.
  EXPECT_EQ(activate(), std::vector{finished()});
  EXPECT_EQ(servicePid(), first);

  bundleVersion("6");
  const auto refused = activate("cancel\n");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], nlohmann::json({{"event", "replace?"},
                                        {"installed", {{"identifier", identifier}, {"version", "5"}}},
                                        {"new", {{"identifier", identifier}, {"version", "6"}}}}));
  EXPECT_EQ(refused[1], failed(ActivationHelper::requestCanceled));
  EXPECT_EQ(state()["version"], "5");

  const auto replaced = activate("replace\n");
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[1], finished());
  EXPECT_EQ(state()["version"], "6");
  EXPECT_NE(servicePid(), first);
  EXPECT_FALSE(running(*first)) << "the replaced service still runs";
}

// Current means the very bytes the bundle holds, signed: a service rebuilt under the same
// build number, or a copy damaged on disk, is asked to be replaced like another version,
// and once replaced the bundle's executable is the one that runs.
TEST_F(ActivationHelperTest, AnInstalledCopyThatIsNotTheBundlesBytesIsReplacedWhateverItsVersion) {
  const auto installed = paths_.installed(identifier);
  const std::string executable = ActivationPaths::serviceExecutable;
  // The running service's file is never written: a damaged copy is one put in its place.
  const auto damage = [](const fs::path& file) {
    const auto damaged = file.string() + ".damaged";
    fs::copy_file(file, damaged);
    appendFile(damaged, std::string(1, '\0'));
    fs::rename(damaged, file);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the service rebuilt under the same build number",
       [&] {
         // Bytes after an ELF's last section change nothing of what runs.
         appendFile(bundle_ / executable, "rebuilt");
         sign(bundle_ / executable);
       }},
      {"Info.json written anew under the same build number",
       [&] {
         appendFile(bundle_ / "Info.json", " ");
         sign(bundle_ / "Info.json");
       }},
      {"the installed service damaged", [&] { damage(installed / executable); }},
      {"the installed Info.json gone", [&] { fs::remove(installed / "Info.json"); }},
  };
  ASSERT_EQ(activate(), std::vector{finished()}) << reasons_;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto before = servicePid();
    ASSERT_TRUE(before);
    testCase.change();

    const auto declined = activate();
    ASSERT_EQ(declined.size(), 2u);
    EXPECT_EQ(declined[0], nlohmann::json({{"event", "replace?"},
                                           {"installed", {{"identifier", identifier}, {"version", "5"}}},
                                           {"new", {{"identifier", identifier}, {"version", "5"}}}}));
    EXPECT_EQ(declined[1], failed(ActivationHelper::requestCanceled));

    const auto replaced = activate("replace\n");
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[1], finished()) << reasons_;
    EXPECT_TRUE(sameBytes(installed / executable, bundle_ / executable));
    EXPECT_TRUE(sameBytes(installed / "Info.json", bundle_ / "Info.json"));
    const auto pid = servicePid();
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, *before);
    EXPECT_FALSE(running(*before)) << "the replaced service still runs";
    EXPECT_TRUE(sameBytes("/proc/" + std::to_string(*pid) + "/exe", bundle_ / executable))
        << "the service that runs is not the bundle's";
  }
  EXPECT_EQ(activate(), std::vector{finished()}) << "the copy just installed is not taken as current";
}

// An install that cannot put its copy in place changes nothing: no half-made copy stays
// beside the installed one, which stays, and so does the service that runs it.
TEST_F(ActivationHelperTest, AnInstallThatCannotMoveItsCopyIntoPlaceLeavesEverythingAsItWas) {
  const auto first = installThenSignAnother();
  ASSERT_TRUE(first);
  const auto installed = paths_.installed(identifier);
  const auto before = oldService();
  {
    // The kernel refuses to move an immutable directory.
    const ImmutableDirectory pinned(installed);
    if (!pinned) GTEST_SKIP() << "this file system keeps no immutable flag";
    const auto events = activate("replace\n");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), failed(1));
    EXPECT_NE(reasons_.find("cannot be moved"), std::string::npos) << reasons_;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths_.stateDirectory)) {
    if (entry.path().filename() != ActivationHelper::lockName) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{identifier, std::string(identifier) + ".json"}));
  EXPECT_TRUE(sameBytes(installed / ActivationPaths::serviceExecutable, before));
  EXPECT_EQ(state()["version"], "5");
  EXPECT_EQ(servicePid(), first);
  EXPECT_TRUE(running(*first)) << "the service of the copy that stays was stopped";
  EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);
}

// A pid file outlives its service, and its number can come to name another program:
// starting the service again signals only a process that runs the service's executable.
TEST_F(ActivationHelperTest, APidFileThatNamesAnotherProgramStopsNothing) {
  ASSERT_EQ(activate(), std::vector{finished()}) << reasons_;
  stopService();
  auto other = engine::testing::ChildProcess::start({"/bin/sleep", "600"});
  writeFile(paths_.runDirectory / "tunneld.pid", std::to_string(other.pid()) + "\n");
  // The copy is current and no service answers: the helper starts it again.
  EXPECT_EQ(activate(), std::vector{finished()}) << reasons_;
  EXPECT_TRUE(other.running()) << "the helper signalled a process that is not the service";
  EXPECT_NE(servicePid(), other.pid());
  EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);
}

TEST_F(ActivationHelperTest, RefusesEveryTamperedBundleAndSaysWhy) {
  const auto executable = bundle_ / ActivationPaths::serviceExecutable;
  const auto info = bundle_ / "Info.json";
  // A signed copy outside the prefix, in a directory as trusted as the prefix itself.
  const auto elsewhere = base_ / "elsewhere";
  const auto moveOutAndLink = [&](const fs::path& file) {
    fs::rename(file, elsewhere / file.filename());
    fs::create_symlink(elsewhere / file.filename(), file);
  };
  const std::string nulAndMore("\0{\"x\":1}", 8);
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::int64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"service changed after signing", [&] { appendFile(executable, std::string(1, '\0')); },
       ActivationHelper::codeSignatureInvalid, "halcyra-tovel-tunneld.sig: its signature does not verify"},
      {"Info.json changed after signing",
       [&] { writeFile(info, "{\"CFBundleIdentifier\":\"" + std::string(identifier) + "\",\"CFBundleVersion\":\"9\"}"); },
       ActivationHelper::codeSignatureInvalid, "Info.json.sig: its signature does not verify"},
      {"prefix writable by its group", [&] { fs::permissions(paths_.prefix, fs::perms(0775)); },
       ActivationHelper::unsupportedParentBundleLocation, "prefix: writable by group or others"},
      {"Info.json missing", [&] { fs::remove(info); }, ActivationHelper::extensionNotFound, "Info.json: missing"},
      {"Info.json signed but naming another service",
       [&] {
         writeFile(info, R"({"CFBundleIdentifier":"com.example.other","CFBundleVersion":"5"})");
         sign(info);
       },
       ActivationHelper::extensionNotFound, "names com.example.other"},
      {"the bundle a link to a signed bundle elsewhere", [&] { moveOutAndLink(bundle_); },
       ActivationHelper::unsupportedParentBundleLocation, "a symbolic link in the bundle"},
      {"the service a link to a signed copy outside the prefix",
       [&] {
         moveOutAndLink(executable);
         moveOutAndLink(executable.string() + ".sig");
       },
       ActivationHelper::unsupportedParentBundleLocation, "a symbolic link in the bundle"},
      {"the service's signature another user's and writable by all",
       [&] {
         const auto signature = executable.string() + ".sig";
         ASSERT_EQ(::chown(signature.c_str(), 65534, 65534), 0);
         fs::permissions(signature, fs::perms(0666));
       },
       ActivationHelper::unsupportedParentBundleLocation, "halcyra-tovel-tunneld.sig: not owned by root"},
      {"Info.json's signature followed by a NUL byte and more", [&] { appendFile(info.string() + ".sig", nulAndMore); },
       ActivationHelper::codeSignatureInvalid, "Info.json.sig: not one JSON object"},
      {"the service's signature followed by a NUL byte and more",
       [&] { appendFile(executable.string() + ".sig", nulAndMore); }, ActivationHelper::codeSignatureInvalid,
       "halcyra-tovel-tunneld.sig: not one JSON object"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    freshBundle(false);
    fs::permissions(paths_.prefix, fs::perms(0755));
    testCase.tamper();
    EXPECT_EQ(activate(), std::vector{failed(testCase.code)});
    EXPECT_NE(reasons_.find(testCase.reason), std::string::npos) << reasons_;
    EXPECT_FALSE(fs::exists(paths_.stateFile(identifier)));
    EXPECT_FALSE(servicePid());
  }
}

// The names in the state directory but its lock: the installed copies and their state
// files, and whatever an install left beside them.
std::vector<std::string> stateNames(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename() != ActivationHelper::lockName) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One run of the installed helper as a process of its own, as a session starts it.
struct HelperOutcome {
  int status = -1;
  std::string output;
};

// Starts the installed helper `count` times at once: every process is forked and waits
// at one gate, which opens when all are there.
std::vector<HelperOutcome> runHelpersTogether(const fs::path& helper, const ActivationPaths& paths, int count) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return {};
  std::vector<std::pair<pid_t, halcyra::FileDescriptor>> started;
  for (int i = 0; i < count; ++i) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) break;
    const pid_t child = ::fork();
    if (child == 0) {
      char go = 0;
      ::close(gate[1]);
      [[maybe_unused]] const auto opened = ::read(gate[0], &go, 1);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setenv("HALCYRA_TOVEL_STATE_DIRECTORY", paths.stateDirectory.c_str(), 1);
      ::setenv("HALCYRA_TOVEL_RUN_DIRECTORY", paths.runDirectory.c_str(), 1);
      ::execl(helper.c_str(), helper.c_str(), identifier, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    started.emplace_back(child, halcyra::FileDescriptor(out[0]));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<HelperOutcome> outcomes;
  for (auto& [pid, output] : started) {
    HelperOutcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = ::read(output.get(), buffer, sizeof buffer)) > 0;) {
      outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// Two sessions (or tools/run beside a window) start the helper at the same moment: one
// installs, the other waits for it and then finds the copy current. Neither is asked to
// replace anything, which a second install would have to.
TEST_F(ActivationHelperTest, TwoHelpersStartedTogetherInstallOnceAndBothFinish) {
  const auto helper = paths_.prefix / "bin" / "halcyra-tovel-activate";
  const auto installed = paths_.installed(identifier);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    stopService();
    fs::remove_all(paths_.stateDirectory);
    const auto outcomes = runHelpersTogether(helper, paths_, 2);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_EQ(outcome.output, finished().dump() + "\n");
    }
    ASSERT_TRUE(fs::exists(paths_.stateFile(identifier))) << "nothing was installed";
    EXPECT_EQ(state()["version"], "5");
    EXPECT_TRUE(sameBytes(installed / ActivationPaths::serviceExecutable, bundle_ / ActivationPaths::serviceExecutable));
    EXPECT_EQ(stateNames(paths_.stateDirectory), (std::vector<std::string>{identifier, std::string(identifier) + ".json"}));
    EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);
    if (::testing::Test::HasFailure()) break;
  }
}

// A build as installed: its version and a copy of its service's bytes.
struct Build {
  std::string version;
  fs::path service;
};

// What must hold after an install that failed or crashed at any step: the installed copy
// is whole, the old build or the new one and never a mixture of the two, and it verifies.
void expectWholeCopy(const fs::path& installed, const std::string& installedVersion, const Build& old,
                     const Build& fresh) {
  const auto service = installed / ActivationPaths::serviceExecutable;
  ASSERT_TRUE(fs::exists(service)) << "the installed copy is gone";
  EXPECT_TRUE(TrustedInstallation::isTrusted(service, VendorKey::builtIn()));
  EXPECT_TRUE(TrustedInstallation::isTrusted(installed / "Info.json", VendorKey::builtIn()));
  EXPECT_TRUE((sameBytes(service, old.service) && installedVersion == old.version) ||
              (sameBytes(service, fresh.service) && installedVersion == fresh.version))
      << "version " << installedVersion;
}

// A staging step that fails for real, at each step in turn: the directory that the next
// step writes in made immutable, the staged service damaged before it is checked, the
// installed copy pinned before the swap. The old copy stays in place and its service runs.
TEST_F(ActivationHelperTest, AStagingStepThatFailsLeavesTheOldCopyInPlaceAndRunning) {
  const auto first = installThenSignAnother();
  ASSERT_TRUE(first);
  const auto installed = paths_.installed(identifier);
  const auto before = oldService();
  std::optional<ImmutableDirectory> pinned;
  const auto pin = [&](const fs::path& directory) {
    pinned.emplace(directory);
    if (!*pinned) GTEST_SKIP() << "this file system keeps no immutable flag";
  };
  struct Case {
    InstallStep after;
    const char* name;
    std::function<void(const fs::path& staging)> damage;
    std::int64_t code;
  };
  const Case cases[] = {
      {InstallStep::locked, "making the staging directory", [&](const fs::path&) { pin(paths_.stateDirectory); }, 1},
      {InstallStep::staged, "writing the service", [&](const fs::path& staging) { pin(staging); }, 1},
      {InstallStep::wroteExecutable, "writing its signature", [&](const fs::path& staging) { pin(staging); }, 1},
      {InstallStep::wroteExecutableSignature, "writing Info.json", [&](const fs::path& staging) { pin(staging); }, 1},
      {InstallStep::wroteInfo, "writing its signature", [&](const fs::path& staging) { pin(staging); }, 1},
      {InstallStep::synced, "checking the staged copy",
       [&](const fs::path& staging) { appendFile(staging / ActivationPaths::serviceExecutable, "x"); },
       ActivationHelper::codeSignatureInvalid},
      {InstallStep::checked, "swapping", [&](const fs::path&) { pin(installed); }, 1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ActivationSettings settings;
    settings.watch = [&](InstallStep step, const fs::path& staging) {
      if (step == testCase.after) testCase.damage(staging);
    };
    const auto events = activateWith("replace\n", settings);
    pinned.reset();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), failed(testCase.code)) << reasons_;
    EXPECT_TRUE(sameBytes(installed / ActivationPaths::serviceExecutable, before));
    EXPECT_EQ(installedVersion(), "5");
    EXPECT_EQ(state()["version"], "5");
    EXPECT_EQ(servicePid(), first);
    EXPECT_TRUE(running(*first)) << "the service of the copy that stays was stopped";
  }
  // What a failure could not remove, the next run clears before it installs.
  EXPECT_EQ(activate("replace\n").back(), finished()) << reasons_;
  EXPECT_EQ(state()["version"], "6");
  EXPECT_EQ(stateNames(paths_.stateDirectory), (std::vector<std::string>{identifier, std::string(identifier) + ".json"}));
  EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);
}

// The kernel answers an exchange of two directories with EINVAL, as NFS and older OpenZFS
// do, for this process and what it starts.
void refuseDirectoryExchange() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr ||
      ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(renameat2), 1,
                         SCMP_A4(SCMP_CMP_MASKED_EQ, RENAME_EXCHANGE, RENAME_EXCHANGE)) != 0 ||
      ::seccomp_load(filter) != 0) {
    ::_exit(120);
  }
  ::seccomp_release(filter);
}

// A run of the helper in a child process of this test: where the file system cannot
// exchange, or crashing (as a power cut would end it) once it has passed `crashAfter`.
// The child's exit status: the helper's, or 9 for the crash.
int runInChild(const ActivationPaths& paths, bool withoutExchange, std::optional<InstallStep> crashAfter,
               const std::string& answers) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (withoutExchange) refuseDirectoryExchange();
    ActivationSettings settings;
    settings.watch = [crashAfter](InstallStep step, const fs::path&) {
      if (step == crashAfter) ::_exit(9);
    };
    std::istringstream in(answers);
    std::ostringstream out;
    std::ostringstream reasons;
    ActivationHelper helper(paths, VendorKey::builtIn(), startServiceDirectly, {}, std::move(settings));
    const int status = helper.run(identifier, in, out, reasons);
    if (status != 0) std::fputs(reasons.str().c_str(), stderr);
    std::fflush(stderr);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ActivationHelperTest, WhereTheFileSystemCannotExchangeTheCopyIsReplacedByTwoRenames) {
  ASSERT_EQ(runInChild(paths_, true, std::nullopt, ""), 0) << "a first install needs no exchange";
  const auto first = servicePid();
  ASSERT_TRUE(first);
  rebuild("6");
  ASSERT_EQ(runInChild(paths_, true, std::nullopt, "replace\n"), 0);
  EXPECT_EQ(state()["version"], "6");
  const auto installed = paths_.installed(identifier);
  EXPECT_TRUE(sameBytes(installed / ActivationPaths::serviceExecutable, bundle_ / ActivationPaths::serviceExecutable));
  EXPECT_EQ(stateNames(paths_.stateDirectory), (std::vector<std::string>{identifier, std::string(identifier) + ".json"}));
  EXPECT_NE(servicePid(), first);
  EXPECT_FALSE(running(*first)) << "the replaced service still runs";
  EXPECT_TRUE(sameBytes("/proc/" + std::to_string(*servicePid()) + "/exe", bundle_ / ActivationPaths::serviceExecutable));
  EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);
}

// A helper that ends at any point of an install, with or without the exchange: the
// installed copy is the old one or the new one, whole, and the next run, which finds what
// the crash left, installs the new one and leaves nothing else behind.
TEST_F(ActivationHelperTest, AHelperThatCrashesAtAnyStepLeavesAWholeCopyAndTheNextRunInstalls) {
  const auto installed = paths_.installed(identifier);
  ASSERT_EQ(activate(), std::vector{finished()}) << reasons_;
  Build old{"5", base_ / "service-5"};
  fs::copy_file(installed / ActivationPaths::serviceExecutable, old.service);
  struct Case {
    InstallStep after;
    const char* name;
    bool withoutExchange;
  };
  const Case cases[] = {
      {InstallStep::staged, "staged", false},
      {InstallStep::wroteInfo, "half written", false},
      {InstallStep::checked, "checked", false},
      {InstallStep::swapped, "swapped", false},
      {InstallStep::recorded, "recorded", false},
      {InstallStep::retired, "the old copy moved aside", true},
  };
  int version = 6;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const Build fresh{std::to_string(version), base_ / ("service-" + std::to_string(version))};
    ++version;
    rebuild(fresh.version);
    fs::copy_file(bundle_ / ActivationPaths::serviceExecutable, fresh.service);
    EXPECT_EQ(runInChild(paths_, testCase.withoutExchange, testCase.after, "replace\n"), 9);
    // Between the two renames the target names nothing; the old copy waits, whole, aside,
    // and the next run puts it back first, whatever it goes on to do.
    if (testCase.after != InstallStep::retired) {
      expectWholeCopy(installed, installedVersion(), old, fresh);
    }
    activate();
    expectWholeCopy(installed, installedVersion(), old, fresh);
    if (testCase.after == InstallStep::retired) {
      EXPECT_EQ(installedVersion(), old.version);
    }

    EXPECT_EQ(activate("replace\n").back(), finished()) << reasons_;
    EXPECT_EQ(state()["version"], fresh.version);
    EXPECT_EQ(installedVersion(), fresh.version);
    EXPECT_TRUE(sameBytes(installed / ActivationPaths::serviceExecutable, fresh.service));
    EXPECT_EQ(stateNames(paths_.stateDirectory), (std::vector<std::string>{identifier, std::string(identifier) + ".json"}));
    const auto pid = servicePid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(sameBytes("/proc/" + std::to_string(*pid) + "/exe", fresh.service))
        << "the service that runs is not the one installed";
    old = fresh;
  }
}

TEST_F(ActivationHelperTest, ABundleSwappedAfterVerificationInstallsOnlyWhatWasVerified) {
  const auto swapInfo = [&] {
    writeFile(bundle_ / "Info.json",
              "{\"CFBundleIdentifier\":\"" + std::string(identifier) + "\",\"CFBundleVersion\":\"66\"}");
  };
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"Info.json", swapInfo},
      {"Info.json and the service",
       [&] {
         swapInfo();
         writeFile(bundle_ / ActivationPaths::serviceExecutable, "#!/bin/sh\nexit 0\n", fs::perms(0755));
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    stopService();
    fs::remove_all(paths_.stateDirectory);
    freshBundle();
    const auto signedInfo = readFile(bundle_ / "Info.json");
    const auto signedService = readFile(bundle_ / ActivationPaths::serviceExecutable);
    EXPECT_EQ(activate("", testCase.swap), std::vector{finished()}) << reasons_;
    const auto installed = paths_.installed(identifier);
    EXPECT_EQ(readFile(installed / "Info.json"), signedInfo);
    EXPECT_TRUE(readFile(installed / ActivationPaths::serviceExecutable) == signedService);
    EXPECT_TRUE(TrustedInstallation::isTrusted(installed / "Info.json", VendorKey::builtIn()));
    EXPECT_TRUE(TrustedInstallation::isTrusted(installed / ActivationPaths::serviceExecutable, VendorKey::builtIn()));
    EXPECT_EQ(state()["version"], "5");
  }
}

// The run directory is root's, yet what lies in it is checked, never trusted: a link put
// in place of the pid file or of a name the helper might write first leads nowhere.
TEST_F(ActivationHelperTest, ALinkPlantedInTheRunDirectoryIsNotFollowedAndNothingIsWrittenThroughIt) {
  fs::create_directories(paths_.runDirectory);
  fs::permissions(paths_.runDirectory, fs::perms(0755));
  const auto victim = base_ / "victim";
  writeFile(victim, "not a pid\n");
  const auto pidFile = paths_.runDirectory / "tunneld.pid";
  fs::create_symlink(victim, pidFile);
  for (const auto* name : {"tunneld.pid.new", ".tunneld.pid.", "tunneld.pid.tmp"}) {
    fs::create_symlink(base_ / (std::string("written-through-") + name), paths_.runDirectory / name);
  }

  EXPECT_EQ(activate(), std::vector{finished()}) << reasons_;
  EXPECT_EQ(readFile(victim), "not a pid\n");
  for (const auto& entry : fs::directory_iterator(base_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("written-through-")) << entry.path();
  }
  // The pid file is a file of its own now, root's and readable by all.
  struct stat status {};
  ASSERT_EQ(::lstat(pidFile.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_TRUE(servicePid());
}

TEST_F(ActivationHelperTest, ARunDirectoryThatIsNotRootsAloneIsRefused) {
  const auto elsewhere = base_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"another user's",
       [&] {
         fs::create_directories(paths_.runDirectory);
         ASSERT_EQ(::chown(paths_.runDirectory.c_str(), 65534, 65534), 0);
       },
       "not owned by root"},
      {"writable by its group",
       [&] {
         fs::create_directories(paths_.runDirectory);
         fs::permissions(paths_.runDirectory, fs::perms(0775));
       },
       "writable by group or others"},
      {"a link to a directory of root's",
       [&] {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms(0755));
         fs::create_directory_symlink(elsewhere, paths_.runDirectory);
       },
       "a symbolic link"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::remove_all(paths_.runDirectory);
    fs::remove_all(elsewhere);
    fs::remove_all(paths_.stateDirectory);
    testCase.make();
    EXPECT_EQ(activate(), std::vector{failed(1)});
    EXPECT_NE(reasons_.find(testCase.reason), std::string::npos) << reasons_;
    EXPECT_FALSE(fs::exists(paths_.runDirectory / "tunneld.pid"));
    EXPECT_FALSE(fs::exists(paths_.runDirectory / "tunneld.sock"));
    EXPECT_FALSE(fs::exists(paths_.stateFile(identifier)));
  }
}

TEST_F(ActivationHelperTest, TheInstalledHelperRunsDirectlyForRoot) {
  ::setenv("HALCYRA_TOVEL_STATE_DIRECTORY", paths_.stateDirectory.c_str(), 1);
  ::setenv("HALCYRA_TOVEL_RUN_DIRECTORY", paths_.runDirectory.c_str(), 1);
  auto command = ActivationHelperCommand::beside(paths_.prefix / "bin" / "halcyra-tovel");
  ASSERT_TRUE(command.direct);
  HelperRun run;
  run.start(command);
  ASSERT_TRUE(run.waitFor(1));
  ::unsetenv("HALCYRA_TOVEL_STATE_DIRECTORY");
  ::unsetenv("HALCYRA_TOVEL_RUN_DIRECTORY");
  EXPECT_EQ(run.order, std::vector<std::string>{"finished"});
  EXPECT_EQ(run.result(), "success");
  EXPECT_TRUE(servicePid());
}

// systemd's part for a socket unit and its service: it holds the listening socket and
// hands it to each process it starts (LISTEN_PID, LISTEN_FDS). Each start runs the
// program given, or the installed copy it is asked to start; one that is awaited counts
// as started only once the process has told READY=1 on its NOTIFY_SOCKET (Type=notify).
class HandingSystemd {
 public:
  explicit HandingSystemd(const fs::path& directory)
      : socket_(directory / ActivationPaths::socketName), notify_(directory / "notify.sock") {
    listening_ = bound(SOCK_STREAM, socket_);
    EXPECT_EQ(::listen(listening_.get(), 16), 0);
    notifications_ = bound(SOCK_DGRAM, notify_);
  }
  ~HandingSystemd() {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  ServiceStarter starter(std::vector<std::string> program, bool awaitReady) {
    return [this, program, awaitReady](const fs::path& executable, const fs::path& socket) {
      auto command = program.empty() ? std::vector<std::string>{executable, "--socket", socket} : program;
      const pid_t child = start(command);
      return !awaitReady || ready(child);
    };
  }

  void killAll() {
    for (const pid_t pid : started_) ::kill(pid, SIGKILL);
    for (const pid_t pid : started_) ::waitpid(pid, nullptr, 0);
    started_.clear();
  }

 private:
  static halcyra::FileDescriptor bound(int type, const fs::path& path) {
    halcyra::FileDescriptor socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    return socket;
  }

  pid_t start(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      // dup2 onto itself would keep close-on-exec.
      const int held = listening_.get();
      if (held == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(held, 3) != 3) ::_exit(126);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
      ::setenv("NOTIFY_SOCKET", notify_.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    started_.push_back(child);
    return child;
  }

  // READY=1 from the process before it ends.
  bool ready(pid_t child) {
    const auto ending = halcyra::openProcessDescriptor(child);
    for (;;) {
      pollfd waits[] = {{notifications_.get(), POLLIN, 0}, {ending.get(), POLLIN, 0}};
      if (::poll(waits, 2, 60000) <= 0 || (waits[0].revents & POLLIN) == 0) return false;
      char message[256] = {};
      const auto got = ::recv(notifications_.get(), message, sizeof message - 1, 0);
      if (got > 0 && std::string(message, static_cast<std::size_t>(got)).find("READY=1") != std::string::npos) {
        return true;
      }
    }
  }

  fs::path socket_;
  fs::path notify_;
  halcyra::FileDescriptor listening_;
  halcyra::FileDescriptor notifications_;
  std::vector<pid_t> started_;
};

// Running means answering a hello: systemd's socket accepts whether or not a service
// runs behind it, and a unit's start may succeed for a process that ends at once.
TEST_F(ActivationHelperTest, AHandedOverSocketWhoseServiceNeverAnswersFailsWithTheUnitsStateOnBothPaths) {
  fs::create_directories(paths_.runDirectory);
  HandingSystemd systemd(paths_.runDirectory);
  const std::vector<std::string> exitsAtOnce{"/bin/sh", "-c", "exit 1"};
  state_ = [] { return std::string("test.service: ActiveState=failed"); };
  settings_.answerLimit = 1000ms;
  const auto failsSaying = [&](const char* path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(activate(), std::vector{failed(1)});
    EXPECT_NE(reasons_.find("did not answer within 1000 ms; test.service: ActiveState=failed"), std::string::npos)
        << reasons_;
  };

  // Installing: the start is taken for a success, as systemctl's for a unit that does not
  // wait for its service to be ready.
  starter_ = systemd.starter(exitsAtOnce, false);
  failsSaying("installing");
  EXPECT_EQ(state()["version"], "5");

  // Installed and current, with a service that serves the socket until it is killed: then
  // the socket still accepts, but nothing answers on it. (A service that answers is
  // awaited to be ready first, so the short limit holds for it too.)
  starter_ = systemd.starter({}, true);
  EXPECT_EQ(activate(), std::vector{finished()}) << reasons_;
  EXPECT_EQ(serviceVersion(), TOVEL_BUILD_NUMBER_OF_SERVICE);
  systemd.killAll();
  starter_ = systemd.starter(exitsAtOnce, false);
  failsSaying("current");
}

// Where systemd runs the service, the unit it has loaded must be the one signed with the
// executable: one of another build may lack what the executable needs, and the service
// would then end at every start. The helper says so and starts nothing, neither when it
// installs nor when the copy is current.
TEST_F(ActivationHelperTest, AUnitOfAnotherBuildIsRefusedWithItsReasonAndNothingStarts) {
  const auto ours = readFile(unitSource());
  auto older = ours;
  older.replace(older.find("CAP_SYS_PTRACE "), std::strlen("CAP_SYS_PTRACE "), "");
  const auto unitPath = base_ / "halcyra-tovel-tunneld.service";
  std::optional<LoadedUnit> loaded;
  settings_.loadedUnit = [&] { return loaded; };
  struct Case {
    const char* name;
    std::optional<LoadedUnit> loaded;
    std::int64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"another build's unit", LoadedUnit{unitPath, older, false}, ActivationHelper::validationFailed,
       unitPath.string() + ": the unit systemd runs the tunnel service under is of another build than " +
           (bundle_ / ActivationPaths::serviceUnit).string()},
      {"this build's unit, not yet loaded", LoadedUnit{unitPath, ours, true}, ActivationHelper::validationFailed,
       "changed since systemd loaded it; run systemctl daemon-reload"},
      {"no unit file loaded", LoadedUnit{}, ActivationHelper::validationFailed, "systemd has no unit file of it loaded"},
      {"systemd silent", std::nullopt, ActivationHelper::validationFailed, "systemd does not tell which unit it runs"},
  };
  const auto refusesAll = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      const auto pid = servicePid();
      loaded = testCase.loaded;
      EXPECT_EQ(activate("replace\n"), std::vector{failed(testCase.code)});
      EXPECT_NE(reasons_.find(testCase.reason), std::string::npos) << reasons_;
      EXPECT_EQ(std::count(reasons_.begin(), reasons_.end(), '\n'), 1) << reasons_;
      EXPECT_EQ(servicePid(), pid) << "a service was started under the wrong unit";
    }
  };
  refusesAll("installing");
  EXPECT_FALSE(fs::exists(paths_.stateFile(identifier)));

  loaded = LoadedUnit{unitPath, ours, false};
  ASSERT_EQ(activate(), std::vector{finished()}) << reasons_;
  const auto started = servicePid();
  ASSERT_TRUE(started);
  stopService();
  // Current, but not answering: it is started again only under its own unit.
  refusesAll("current");
  EXPECT_EQ(state()["version"], "5");

  // The bundle's unit is verified like the rest of it.
  loaded = LoadedUnit{unitPath, older, false};
  writeFile(bundle_ / ActivationPaths::serviceUnit, older);
  EXPECT_EQ(activate(), std::vector{failed(ActivationHelper::codeSignatureInvalid)});
  EXPECT_NE(reasons_.find("halcyra-tovel-tunneld.service.sig: its signature does not verify"), std::string::npos)
      << reasons_;
}

// pkexec stand-ins: each a script that behaves as pkexec would for one user choice.
class FakePkexecTest : public ActivationHelperTest {
 protected:
  ActivationHelperCommand script(const std::string& body) {
    const auto path = base_ / "pkexec";
    writeFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
    ActivationHelperCommand command;
    command.pkexec = path.string();
    command.helper = paths_.prefix / "bin" / "halcyra-tovel-activate";
    command.direct = false;
    return command;
  }
};

TEST_F(FakePkexecTest, ApprovalIsReportedOnceAsSoonAsPkexecRunsBeforeAnyOutcome) {
  const auto gate = base_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  HelperRun run;
  run.start(script("read line < '" + gate.string() + "'\necho '{\"event\":\"finished\"}'\n"));
  ASSERT_TRUE(run.waitFor(1));
  EXPECT_EQ(run.order, std::vector<std::string>{"needsApproval"});
  {
    std::ofstream open(gate);
    open << "go\n";
  }
  ASSERT_TRUE(run.waitFor(2));
  EXPECT_EQ(run.order, (std::vector<std::string>{"needsApproval", "finished"}));
  EXPECT_EQ(run.result(), "success");
}

TEST_F(FakePkexecTest, DismissalRefusalAndTheReplaceRuleReachTheOutcome) {
  const std::string ask = "echo '{\"event\":\"replace?\",\"installed\":{\"identifier\":\"%s\",\"version\":\"1\"},"
                          "\"new\":{\"identifier\":\"" + std::string(identifier) + "\",\"version\":\"2\"}}'\n"
                          "read answer\n"
                          "if [ \"$answer\" = replace ]; then echo '{\"event\":\"finished\"}'; "
                          "else echo '{\"event\":\"failed\",\"domain\":\"OSSystemExtensionErrorDomain\",\"code\":11}'; fi\n";
  const auto asking = [&](const std::string& installed) {
    auto body = ask;
    body.replace(body.find("%s"), 2, installed);
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {"dismissed", "exit 126\n", "OSSystemExtensionErrorDomain 11"},
      {"not authorised", "exit 127\n", "OSSystemExtensionErrorDomain 13"},
      {"a helper that fails", "echo '{\"event\":\"failed\",\"domain\":\"OSSystemExtensionErrorDomain\",\"code\":8}'\n",
       "OSSystemExtensionErrorDomain 8"},
      {"replacing the same identifier", asking(identifier), "success"},
      {"replacing another identifier", asking("com.example.other"), "OSSystemExtensionErrorDomain 11"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    HelperRun run;
    run.start(script(testCase.body));
    ASSERT_TRUE(run.waitFor(2));
    EXPECT_EQ(run.order, (std::vector<std::string>{"needsApproval", "finished"}));
    EXPECT_EQ(run.result(), testCase.result);
  }
}

// Runs `body` on a thread without CAP_KILL, as the window's process is: a helper that runs
// as another user is then beyond its signals. Capabilities are the thread's own, and the
// threads and processes it starts inherit them.
void withoutKillCapability(const std::function<void()>& body) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[CAP_TO_INDEX(CAP_KILL)].effective &= ~CAP_TO_MASK(CAP_KILL);
    data[CAP_TO_INDEX(CAP_KILL)].permitted &= ~CAP_TO_MASK(CAP_KILL);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    body();
  }).join();
}

// Once pkexec has authenticated, the helper runs as root, whom the window cannot signal;
// it is past its prompt, so the next activation need not wait for it to end.
TEST_F(FakePkexecTest, AHelperThatCannotBeSignalledDoesNotHoldTheNextActivation) {
  int raised[2];
  ASSERT_EQ(::pipe(raised), 0);
  halcyra::FileDescriptor raisedIn(raised[0]);
  halcyra::FileDescriptor raisedOut(raised[1]);
  // The stand-in turns into another user, as pkexec does, says its pid and waits.
  const auto becomesAnother =
      script("exec setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo $$ >&" + std::to_string(raised[1]) +
             "; exec sleep 300'\n");
  HelperRun first;
  HelperRun second;
  pid_t helper = 0;
  withoutKillCapability([&] {
    first.start(becomesAnother);
    pollfd said{raisedIn.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&said, 1, 30000), 1);
    char text[32] = {};
    ASSERT_GT(::read(raisedIn.get(), text, sizeof text - 1), 0);
    helper = static_cast<pid_t>(std::stol(text));
    raisedOut.reset();
    first.handle->end();
    second.start(script("echo '{\"event\":\"finished\"}'\n"));
  });
  ASSERT_GT(helper, 1);
  const auto pinned = halcyra::openProcessDescriptor(helper);
  EXPECT_TRUE(second.waitFor(2, 10s)) << "the next activation waits for a helper it cannot end";
  EXPECT_EQ(second.result(), "success");
  EXPECT_TRUE(running(helper));
  EXPECT_EQ(first.order, std::vector<std::string>{"needsApproval"});

  // The first run is over once its helper ends by itself.
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(halcyra::signalProcess(pinned, SIGKILL));
  ASSERT_TRUE(first.waitFor(2));
  EXPECT_EQ(first.result(), "OSSystemExtensionErrorDomain 1");
  ASSERT_TRUE(second.waitFor(2));
}

}  // namespace
}  // namespace tovel::provider
