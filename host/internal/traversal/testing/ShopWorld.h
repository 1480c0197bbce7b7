#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/IntroductionBind.h"
#include "host/internal/traversal/IntroductionIdentity.h"
#include "host/internal/traversal/testing/ShopSigner.h"
#include "host/internal/traversal/testing/NatNetwork.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/Keys.h"
#include "host/testing/TestPki.h"
#include "host/testing/TestShop.h"

namespace engine::traversal::testing {

// A shop reached through its coordination service, across the NAT network: STUN on
// 11.0.0.2, wireguard-go as the shop host (10.66.0.1) and the test shop on 11.0.0.3:8443,
// both in the outer namespace; the device (10.66.0.2) in the inner one. Tests change the
// shop's fault switches.
class ShopWorld {
 public:
  static constexpr const char* shopAddress = "11.0.0.3";
  static constexpr int shopPort = 8443;
  static constexpr const char* origin = "https://11.0.0.3:8443";
  static constexpr int wireguardPort = 51820;

  ShopWorld();
  // False, with a test failure recorded, when a part did not start.
  bool start();

  // A WireGuard device on a TUN in the device's namespace over the bind, up.
  std::unique_ptr<wireguard::Device> startDevice(std::shared_ptr<wireguard::Bind> bind);
  // One echo back from the shop host within ten seconds.
  bool ping();
  // A TCP stream of `size` bytes to an echo server at the shop host and back, intact.
  bool echo(std::size_t size);
  // Keeps UDP between the NAT's sides, except STUN, from passing: no direct path.
  void blockDirectPath();
  void unblockDirectPath();
  // No faults at the shop, the direct path open.
  void reset();
  // Runs the build in the device's namespace, so that the bind's client and sockets live there.
  template <typename Build>
  auto inside(Build build) {
    return NatNetwork::inside(*net.inner, std::move(build)).get();
  }
  // Gathering inside the NAT network, with its STUN servers.
  GatherFunction gather() const;

  NatNetwork net;
  engine::testing::TestPki pki;
  engine::testing::ShopSigner signer;
  wireguard::PrivateKey hostKey;
  wireguard::PrivateKey deviceKey;
  IntroductionIdentity identity;
  std::string goName;
  std::unique_ptr<engine::testing::TestShop> shop;

 private:
  bool startWireGuardGo();
};

}  // namespace engine::traversal::testing
