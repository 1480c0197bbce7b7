#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TovelCore/Foundation/PublicKey.h"
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"
#include "common/Bytes.h"
#include "host/testing/Netns.h"

namespace tovel::testsupport {

// The application installed in `directory`: its copy of the tunnel service at the
// service's own build number, a profile directory of its own, a trusted build, and a
// service socket where no service listens.
LinuxTunnelPlatform::Settings testInstallation(const std::filesystem::path& directory);

// A computer and a shop's WireGuard host in network namespaces of their own, joined by
// a LAN whose computer side is named "en…" (a physical interface by the LAN rule):
// wireguard-go on the host, the real tunnel service in the computer's namespace.
//
//   if (auto why = TunnelServiceWorld::unavailableReason()) GTEST_SKIP() << *why;
//   TunnelServiceWorld world;
//   ASSERT_TRUE(world.start());
//   world.admit(devicePublicKey);
//   auto settings = testInstallation(directory);
//   settings.service.socketPath = world.socketPath();
//   world.computer().inside([&] { ...a client on a platform of those settings... });
class TunnelServiceWorld {
 public:
  static constexpr const char* hostLanAddress = "10.243.0.2";
  static constexpr const char* hostTunnelAddress = "10.244.0.2";
  static constexpr const char* clientTunnelAddress = "10.244.0.1";
  static constexpr std::int64_t hostPort = 51820;

  // Why this machine cannot build it (no root, no /dev/net/tun, no wireguard-go); none
  // when it can.
  static std::optional<std::string> unavailableReason();

  TunnelServiceWorld();
  ~TunnelServiceWorld();
  TunnelServiceWorld(const TunnelServiceWorld&) = delete;
  TunnelServiceWorld& operator=(const TunnelServiceWorld&) = delete;

  // False, with a test failure recorded, when a part did not start.
  bool start();
  // The namespaces and the host only: the service is someone else's to start.
  bool startWithoutService();
  // Makes the device the host's peer at a tunnel address of its own (by default the
  // client's); a shop of the host is one such peer.
  void admit(const PublicKey& device, const std::string& clientAddress = clientTunnelAddress);

  // Ends the service with the signal and waits until it is gone; its socket stays behind.
  void stopService(int signal);
  // Starts the service again on the same socket; false, with a failure recorded, when
  // it does not come up.
  bool restartService();
  // Whether the service answers on its socket.
  bool serviceListening() const;

  engine::testing::NetworkNamespace& computer() { return *computer_; }
  engine::testing::NetworkNamespace& host() { return *host_; }
  const std::string& socketPath() const { return socketPath_; }
  // The host's WireGuard interface, for `wg show`.
  const std::string& hostInterface() const { return wg_; }
  halcyra::ByteSpan hostPrivateKey() const { return hostKey_; }
  // The host as a shop's tunnel leads to it, with this device's tunnel address.
  TestTunnelHost tunnelHost(const std::string& clientAddress = clientTunnelAddress) const;
  // What the service wrote so far, for failure messages.
  std::string serviceLog() const;

 private:
  bool startHost();
  bool startService();

  std::unique_ptr<engine::testing::NetworkNamespace> computer_;
  std::unique_ptr<engine::testing::NetworkNamespace> host_;
  halcyra::Bytes hostKey_;
  std::string wg_;
  std::string keyFile_;
  std::string serviceDirectory_;
  std::string socketPath_;
  std::string logPath_;
  engine::testing::ChildProcess* service_ = nullptr;
};

}  // namespace tovel::testsupport
