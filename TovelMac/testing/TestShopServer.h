#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/Documents/SiteConfiguration.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/testing/ShopNetwork.h"
#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"

namespace tovel::testsupport {

// test_shop.py, ended by its pid when it goes. Either the shop of a test remote
// invitation on 127.0.0.1 behind a leaf of a fresh private CA, or a shop with accounts
// on port 443 of the shop network's address, offering the run CA's three leaves.
class TestShopServer {
 public:
  explicit TestShopServer(const TestRemoteInvitation& invitation);
  // The account and device interface (see shop_accounts.py); the shop's host key is
  // the X25519 private key that proofs are checked with. The keys of `moreConfig` are
  // added to the config file (config(invitation) makes it a coordination service too).
  // Every address of the network reaches it.
  TestShopServer(const ShopNetwork& network, const TestShop& shop, halcyra::ByteSpan hostPrivateKey,
                 const std::vector<TestShopAccount>& accounts, const nlohmann::json& moreConfig = nlohmann::json::object());
  // The same interface inside another namespace, on port 443 of the configuration's
  // destination (an address there), offering the PKI's leaf (the PKI outlives it); its
  // signed invitations carry the configuration, whose origin is the shop's.
  TestShopServer(const engine::testing::NetworkNamespace& where, const engine::testing::TestPki& pki,
                 const TestShop& shop, halcyra::ByteSpan hostPrivateKey, const SiteConfiguration& configuration,
                 const std::vector<TestShopAccount>& accounts);

  bool ready() const { return port_ > 0; }
  // "https://127.0.0.1:<port>", or the shop network's origin.
  std::string origin() const;
  // The CA that issued the shop's leaf, as a PEM file.
  std::string caFile() const { return pki_->caPem(); }

  // Steers the following requests and connections (see test_shop.py for the knobs).
  void setBehaviour(const nlohmann::json& behaviour);
  // What reached the shop, oldest first.
  std::vector<nlohmann::json> requests() const;
  // Handshakes, proof checks and cut replies, oldest first.
  std::vector<nlohmann::json> events() const;

  // The shop's description as its config file carries it.
  static nlohmann::json config(const TestRemoteInvitation& invitation);

 private:
  static nlohmann::json accountsConfig(const TestShop& shop, halcyra::ByteSpan hostPrivateKey, const std::string& origin,
                                       const nlohmann::json& configuration, const std::vector<TestShopAccount>& accounts);
  void start(const nlohmann::json& config, const std::string& address, int port,
             const std::vector<std::string>& extraArguments, const engine::testing::NetworkNamespace* where = nullptr);

  engine::testing::TempDir dir_;
  std::shared_ptr<const engine::testing::TestPki> pki_;
  std::string origin_;
  engine::testing::ChildProcess process_;
  int port_ = 0;
};

}  // namespace tovel::testsupport
