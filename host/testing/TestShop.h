#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"

namespace engine::testing {

// What the test shop (shop/test_shop.py) is started with.
struct TestShopSettings {
  std::string address;  // the HTTPS service listens here
  int port = 0;         // 0 picks one
  std::string certificate;
  std::string key;
  std::string rootSeedHex;           // the shop's Ed25519 root key
  std::string hostPrivateKeyBase64;  // the WireGuard host's key, for proofs
  std::string wireguardAddress;      // wireguard-go's UDP port, seen from the shop
  int wireguardPort = 0;
  nlohmann::json identities = nlohmann::json::array();  // the devices it knows
  // The onboarding interface, when an address is given: the shop's destination
  // address inside its namespace, with a certificate of its own.
  std::string onboardingAddress;
  int onboardingPort = 3443;
  std::string onboardingCertificate;
  std::string onboardingKey;
  std::string onboardingSiteID;
  // When given: the application's coordination service of remote setups beside the
  // introductions, and the full account steps on the onboarding interface; the shop
  // as the application's test shop describes it (see shop/test_shop.py).
  nlohmann::json enrollment;
};

// The test shop, in a namespace or on loopback: the coordination service's "/v1/device/" interface with
// the host side of ICE (aioice) bridged to wireguard-go, its HTTPS relay, and the
// onboarding interface when the settings name one. Its fault switches are set by
// setFaults() and read afresh for every request; what it saw comes back from events().
class TestShop {
 public:
  explicit TestShop(const TestShopSettings& settings, const NetworkNamespace* ns = nullptr);

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }

  // An object of switches (see shop/PROTOCOL.md); {} clears them all.
  void setFaults(const nlohmann::json& faults) const;
  // Every event so far, oldest first.
  std::vector<nlohmann::json> events() const;
  // The events since the latest start of an introduction, that start included.
  std::vector<nlohmann::json> latestIntroduction() const;
  std::string log() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace engine::testing
