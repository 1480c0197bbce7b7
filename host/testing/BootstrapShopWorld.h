#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Bytes.h"
#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"
#include "host/testing/TestShop.h"

namespace engine::testing {

// A shop for the engine's bootstrap client and coordinated tunnels, driven from outside
// the engine (its C functions, or the application's transport over them). The shop's
// namespace holds the test shop's coordination service on 11.0.0.3:8443, wireguard-go
// with the destination 10.66.0.1 and the onboarding interface on 10.66.0.1:3443 (a leaf
// for "shop.example.com" of the test CA), which only the tunnel reaches. The device's
// namespace faces it on 11.0.0.20, an address that looks public, so a direct path needs
// no STUN; coturn answers on the engine's default STUN servers (loopback) so that
// gathering ends at once. SSL_CERT_FILE must name the test CA while the engine runs.
class BootstrapShopWorld {
 public:
  static constexpr const char* coordinationOrigin = "https://11.0.0.3:8443";
  static constexpr const char* httpsOrigin = "https://shop.example.com:3443";
  static constexpr const char* destination = "10.66.0.1";
  static constexpr const char* clientAddress = "10.66.0.3";  // the setup device's, in the tunnel
  static constexpr const char* tunnelAddress = "10.66.0.2";  // the coordinated device's
  static constexpr const char* siteID = "6f1c2a9e-3b7d-4e10-9a55-0c2d8e7f4b31";
  static constexpr const char* invitationID = "aa11bb22-cc33-4d44-8e55-ff6677889900";
  static constexpr const char* setupDeviceID = "11111111-2222-4333-8444-555555555555";
  static constexpr const char* deviceID = "0b5d6c7e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  static constexpr const char* memberID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

  // The shop's root signing key from a 32-byte seed (a fixed one by default); keys of
  // the host and both devices are fresh.
  explicit BootstrapShopWorld(halcyra::Bytes rootSeed = fixedRootSeed());
  static halcyra::Bytes fixedRootSeed();
  // False, with a test failure recorded, when a part did not start.
  bool start();
  // No faults at the shop, the direct path there.
  void reset();

  // Runs work on a thread inside the device's namespace: the engine's sockets and
  // threads made there stay there.
  int inside(const std::function<int()>& work) const { return device.inside(work); }

  // The documents of the bootstrap configuration, as the shop signs them.
  nlohmann::ordered_json setupPayload() const;
  nlohmann::ordered_json admissionPayload(std::int64_t now) const;
  // A signed document of the root key: {"payload", "signature"}.
  nlohmann::ordered_json sign(const std::string& label, const std::string& payload) const;
  // The bootstrap configuration of these documents, and of the default ones at now.
  nlohmann::ordered_json configuration(const nlohmann::ordered_json& setup, const nlohmann::ordered_json& admission) const;
  std::string configuration(std::int64_t now) const;

  // The coordinated tunnel's settings text and coordination document.
  std::string tunnelSettings() const;
  nlohmann::ordered_json coordination() const;
  // A TUN in the device's namespace with the tunnel address, up; its descriptor.
  int openTunnelDevice();
  // One echo back from the destination through the coordinated tunnel.
  bool ping() const;

  // The device loses its public address and its UDP to the shop: no direct path, but
  // the coordination service stays reachable. Undone by restoreDirectPath.
  void takeAwayDirectPath();
  void restoreDirectPath();

  std::string rootKeyBase64() const;
  std::string hostPublicKeyBase64() const;
  std::string setupPublicKeyBase64() const;

  NetworkNamespace shopSide{"bshop"};
  NetworkNamespace device{"bdev"};
  TestPki pki;
  halcyra::Bytes rootSeed;
  halcyra::Bytes hostKey;
  halcyra::Bytes setupKey;   // the setup device's, given to the bootstrap start
  halcyra::Bytes deviceKey;  // the coordinated tunnel's
  // The key of the device being set up, which the admission names (never used to dial).
  std::string enrolledPublicKey;
  std::string leafSHA256;
  std::unique_ptr<TestShop> shop;
  // Set before start(): the shop also serves the remote setup's coordination service and
  // account steps (TestShopSettings::enrollment).
  nlohmann::json enrollment;

  // The identities the shop admits: the setup device's introduction, the tunnel's.
  nlohmann::ordered_json bootstrapIdentity() const;
  nlohmann::ordered_json tunnelIdentity() const;

 private:
  bool startStun();
  bool startHost();

  TempDir dir_;
  std::string link_;
  std::string deviceLink_;
  std::string goName_;
  std::string tunName_;
};

}  // namespace engine::testing
