/*
 * Provides two surroundings for tunnel client tests: a bare installation on disk, and a pair of
 * network namespaces with a WireGuard host in one and the tunnel service in the other.
 * `startWithoutService()` must run before `startService()`, because it creates the namespaces and
 * chooses the socket and log paths. Stopping and starting again reuse those paths. Setup steps
 * report through the test's failure state, which the boolean results then reflect.
 */
#include "TovelMac/SystemTunnelClient/testing/TunnelServiceWorld.h"

#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Base64.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "host/internal/traversal/testing/LanLink.h"
#include "host/testing/WireGuardGo.h"
#include "TovelCore/testing/TestWorld.h"

namespace tovel::testsupport {

namespace fs = std::filesystem;
using engine::testing::NetworkNamespace;

LinuxTunnelPlatform::Settings testInstallation(const fs::path& directory) {
  const std::string providerID = "com.halcyra.tovel.tunnel";
  const fs::path bundle =
      directory / "prefix" / "lib" / "halcyra-tovel" / "SystemExtensions" / (providerID + ".systemextension");
  fs::create_directories(bundle);
  fs::create_directories(directory / "prefix" / "bin");
  fs::create_directories(directory / "state");
  // The same build number goes into `settings.build.version` below, so the installed bundle and
  // the running build match.
  std::ofstream(bundle / "Info.json") << "{\"CFBundleIdentifier\":\"" << providerID << "\",\"CFBundleVersion\":\""
                                      << TOVEL_BUILD_NUMBER_OF_SERVICE << "\"}";
  LinuxTunnelPlatform::Settings settings;
  settings.build.identifier = "com.halcyra.tovel";
  settings.build.version = TOVEL_BUILD_NUMBER_OF_SERVICE;
  settings.executable = directory / "prefix" / "bin" / "halcyra-tovel";
  settings.profileDirectory = directory / "config" / "vpn-profiles";
  settings.service.socketPath = (directory / "no-service.sock").string();
  settings.stateDirectory = directory / "state";
  settings.signedBuild = [] { return true; };
  return settings;
}

std::optional<std::string> TunnelServiceWorld::unavailableReason() {
  if (auto why = engine::testing::netnsUnavailableReason()) return why;
  if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) return "needs wireguard-go and wg";
  return std::nullopt;
}

TunnelServiceWorld::TunnelServiceWorld() = default;

// The namespaces go before the files used by what ran in them. An empty name means that start
// never got that far, so each removal is skipped then. The WireGuard socket needs its own unlink
// because a network namespace does not separate the file system.
TunnelServiceWorld::~TunnelServiceWorld() {
  computer_.reset();
  host_.reset();
  if (!wg_.empty()) ::unlink(("/var/run/wireguard/" + wg_ + ".sock").c_str());
  if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
  if (!serviceDirectory_.empty()) fs::remove_all(serviceDirectory_);
}

bool TunnelServiceWorld::start() { return startWithoutService() && startService(); }

bool TunnelServiceWorld::startWithoutService() {
  computer_ = std::make_unique<NetworkNamespace>("stc");
  host_ = std::make_unique<NetworkNamespace>("sth");
  engine::testing::joinLan(*computer_, *host_, "en", "10.243.0");
  if (!startHost()) return false;

  // The service's socket must be reachable by the test's user; it checks callers itself.
  serviceDirectory_ = (tovel::testsupport::testWorldDirectory() / "tunnel-service").string();
  fs::create_directories(serviceDirectory_);
  ::chmod(serviceDirectory_.c_str(), 0755);
  socketPath_ = serviceDirectory_ + "/tunneld.sock";
  logPath_ = serviceDirectory_ + "/tunneld.log";
  // HasFailure() covers the whole current test, so a failure recorded before this call gives false
  // too.
  return !::testing::Test::HasFailure();
}

bool TunnelServiceWorld::startService() {
  // Each start replaces `service_`, so stopping afterwards acts on the newest process.
  service_ = &computer_->spawn({TOVEL_TUNNELD_PATH, "--socket", socketPath_}, logPath_);
  // A socket file may be left by a service that was killed: only an answer counts.
  const bool ready = engine::testing::waitUntilReady(*service_, [&] { return serviceListening(); });
  EXPECT_TRUE(ready) << "the tunnel service did not start: " << serviceLog();
  return ready && !::testing::Test::HasFailure();
}

// Every call opens a connection of its own and keeps only whether that worked.
bool TunnelServiceWorld::serviceListening() const {
  return static_cast<bool>(connectUnixSocket(socketPath_));
}

// Does nothing before the first start. Afterwards `service_` still points at the ended process
// until the next start replaces it.
void TunnelServiceWorld::stopService(int signal) {
  if (service_ == nullptr) return;
  const pid_t pid = service_->pid();
  ASSERT_EQ(::kill(pid, signal), 0);
  // running() reaps the process once it has ended.
  EXPECT_TRUE(engine::testing::eventually([&] { return !service_->running(); })) << "the service did not end";
}

bool TunnelServiceWorld::restartService() { return startService(); }

bool TunnelServiceWorld::startHost() {
  hostKey_ = halcyra::secureRandomBytes(32);
  // Stored before the interface is started, so the destructor can remove its socket even when the
  // start fails.
  wg_ = NetworkNamespace::interfaceName("wg");
  if (!engine::testing::startWireGuardGo(*host_, wg_)) {
    ADD_FAILURE() << "wireguard-go did not start";
    return false;
  }
  // `wg set` takes a private key as the name of a file, in base64, not as the key itself.
  keyFile_ = tovel::testsupport::writeTestWorldSecretFile(wg_ + ".key", halcyra::base64Encode(hostKey_) + "\n").string();
  host_->mustRun({"wg", "set", wg_, "listen-port", std::to_string(hostPort), "private-key", keyFile_});
  host_->mustRun({"ip", "addr", "add", std::string(hostTunnelAddress) + "/24", "dev", wg_});
  host_->mustRun({"ip", "link", "set", wg_, "up"});
  return !::testing::Test::HasFailure();
}

// The /32 ties one tunnel address to one device: the host sends that address's traffic to this
// peer and accepts only that source from it. Devices need different addresses, since WireGuard
// moves an address given twice to the later peer. No endpoint is set, so the host learns it from
// the device's first handshake.
void TunnelServiceWorld::admit(const PublicKey& device, const std::string& clientAddress) {
  host_->mustRun({"wg", "set", wg_, "peer", device.base64(), "allowed-ips", clientAddress + "/32"});
}

// Needs a started host: the public key is derived on each call from the private key that
// `startHost()` made.
TestTunnelHost TunnelServiceWorld::tunnelHost(const std::string& clientAddress) const {
  const auto hostPublic = halcyra::x25519::publicKey(hostKey_);
  return TestTunnelHost{PublicKey(halcyra::base64Encode(*hostPublic)), hostLanAddress, hostPort, hostTunnelAddress,
                        clientAddress};
}

// Reads the file afresh on each call; if it cannot be opened, the result is an empty string.
std::string TunnelServiceWorld::serviceLog() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tovel::testsupport
