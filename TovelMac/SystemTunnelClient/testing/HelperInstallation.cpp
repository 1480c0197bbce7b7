/*
 * Builds a root-run installation on disk: the constructor lays out a prefix, copies in the helper
 * and the service binary, writes and signs the bundle's files, and points two environment
 * variables at its own state and run directories. `settings()` describes the same paths to a
 * platform, so the two must agree on the layout. A started service is known through its pid file
 * in the run directory, which `servicePid()` reads and `stopService()` acts on.
 */
#include "TovelMac/SystemTunnelClient/testing/HelperInstallation.h"

#include <cstdlib>
#include <fstream>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelMac/SystemTunnelClient/Activation/ExtensionBundle.h"
#include "common/FileDescriptor.h"
#include "common/ProcessDescriptor.h"
#include "host/testing/Netns.h"

namespace tovel::testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* providerID = "com.halcyra.tovel.tunnel";

// A non-zero exit of the tool records a test failure without throwing, so the constructor still
// runs to its end.
void sign(const fs::path& file) {
  EXPECT_EQ(engine::testing::runProgram(
                {std::string(TOVEL_SOURCE_PATH) + "/tools/sign", TOVEL_VENDOR_TEST_KEY, "test-install", file.string()}),
            0)
      << "signing " << file;
}

}  // namespace

std::optional<std::string> HelperInstallation::unavailableReason() {
  if (::geteuid() != 0) return "the activation helper runs as root";
  if (std::string(TOVEL_VENDOR_TEST_KEY).empty()) return "a packager's vendor key is built in";
  return std::nullopt;
}

HelperInstallation::HelperInstallation()
    : directory_(std::make_unique<tovel::testing::TrustedTestDirectory>("client-activation")),
      base_(directory_->path()) {
  const auto prefix = base_ / "prefix";
  const auto bundle = ExtensionBundle::directory(prefix / "bin" / "halcyra-tovel", providerID);
  fs::create_directories(bundle);
  fs::create_directories(prefix / "bin");
  fs::create_directories(base_ / "state");
  fs::create_directories(base_ / "run");
  // The trusted-installation rule reads every directory up to "/".
  for (auto directory = bundle; directory != base_; directory = directory.parent_path()) {
    // Sets the exact mode, whatever the umask left. The walk goes up from the bundle and stops
    // before base_, so the bundle must lie below base_ or the loop would never meet its end.
    fs::permissions(directory, fs::perms(0755));
  }
  for (const auto& directory : {prefix / "bin", base_ / "state", base_ / "run"}) {
    fs::permissions(directory, fs::perms(0755));
  }
  fs::copy_file(TOVEL_ACTIVATE_PATH, prefix / "bin" / "halcyra-tovel-activate");
  fs::copy_file(TOVEL_TUNNELD_PATH, bundle / "halcyra-tovel-tunneld");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before it is signed.
  std::ofstream(bundle / "Info.json") << "{\"CFBundleIdentifier\":\"" << providerID << "\",\"CFBundleVersion\":\""
                                      << TOVEL_BUILD_NUMBER_OF_SERVICE << "\"}";
  sign(bundle / "Info.json");
  sign(bundle / "halcyra-tovel-tunneld");
  // Root may point the helper at other system directories; these are the test's.
  ::setenv("HALCYRA_TOVEL_STATE_DIRECTORY", (base_ / "state").c_str(), 1);
  ::setenv("HALCYRA_TOVEL_RUN_DIRECTORY", (base_ / "run").c_str(), 1);
}

HelperInstallation::~HelperInstallation() {
  // Must come while the pid file still exists: directory_ is destroyed only after this body.
  stopService();
  ::unsetenv("HALCYRA_TOVEL_STATE_DIRECTORY");
  ::unsetenv("HALCYRA_TOVEL_RUN_DIRECTORY");
}

LinuxTunnelPlatform::Settings HelperInstallation::settings() const {
  LinuxTunnelPlatform::Settings settings;
  settings.build.identifier = "com.halcyra.tovel";
  settings.build.version = TOVEL_BUILD_NUMBER_OF_SERVICE;
  settings.executable = base_ / "prefix" / "bin" / "halcyra-tovel";
  settings.profileDirectory = base_ / "config" / "vpn-profiles";
  settings.service.socketPath = (base_ / "run" / "tunneld.sock").string();
  settings.stateDirectory = base_ / "state";
  settings.helper = ActivationHelperCommand{.helper = base_ / "prefix" / "bin" / "halcyra-tovel-activate", .direct = true};
  settings.signedBuild = [] { return true; };
  return settings;
}

fs::path HelperInstallation::stateFile() const { return base_ / "state" / (std::string(providerID) + ".json"); }

std::optional<pid_t> HelperInstallation::servicePid() const {
  std::ifstream in(base_ / "run" / "tunneld.pid");
  pid_t pid = 0;
  // Besides a missing or unreadable number this refuses 0, negatives and 1: kill() would take 0 or
  // a negative as a process group or more, and 1 is init.
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  return pid;
}

void HelperInstallation::stopService() {
  const auto pid = servicePid();
  if (!pid) return;
  // The helper detached the service: it is no child of this process to wait for.
  const auto handle = halcyra::openProcessDescriptor(*pid);
  if (!handle) return;
  ::kill(*pid, SIGTERM);
  // The descriptor was opened before the signal, so even an immediate exit is seen. A result other
  // than 1 means no end within 10 seconds, or an error; then SIGKILL follows with a second wait of
  // at most 10 seconds.
  pollfd gone{handle.get(), POLLIN, 0};
  if (::poll(&gone, 1, 10000) != 1) {
    ::kill(*pid, SIGKILL);
    ::poll(&gone, 1, 10000);
  }
}

}  // namespace tovel::testsupport
