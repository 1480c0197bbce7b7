#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelCore/testing/TestShop.h"
#include "host/testing/Netns.h"
#include "host/testing/TestPki.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// Where a shop with a valid origin can be reached: a network namespace that the test
// process enters for good, with private addresses on its loopback, and one private CA
// per run whose leaves name the shop's address. "https://10.77.0.1" passes the origin
// rules, which loopback addresses and ephemeral ports never do.
//
//   int main(int argc, char** argv) {
//     ::testing::InitGoogleTest(&argc, argv);
//     std::string whyNot;
//     if (!ShopNetwork::enter(&whyNot)) ...skip every test with whyNot...
//     return RUN_ALL_TESTS();
//   }
//
// Enter on the main thread before any other thread starts: threads (the HTTPS
// transport's, a browser's processes) and children started afterwards belong to the
// namespace; earlier ones do not.
class ShopNetwork {
 public:
  static constexpr const char* shopAddress = "10.77.0.1";
  // For a second origin (a coordination service's host must differ from the shop's):
  // named by the run's leaves like the shop's address.
  static constexpr const char* otherAddress = "10.77.0.2";
  // On the same loopback too, named by no certificate.
  static constexpr const char* unnamedAddress = "10.77.0.9";

  // The namespace of this process, made and entered on the first call; null, with the
  // reason, when this machine cannot make one (no root, no /dev/net/tun).
  static const ShopNetwork* enter(std::string* whyNot);
  static const ShopNetwork* current();

  // "https://10.77.0.1"
  static std::string shopOrigin() { return std::string("https://") + shopAddress; }

  // The run's CA: "leaf" and "other-leaf" of that CA and "foreign-leaf" of an unrelated
  // one, all for the shop's and the coordination address.
  const engine::testing::TestPki& pki() const { return *pki_; }

  // The shop's setup pinned to this network: its origin and destination the shop's
  // address, the run's CA as the issuer text and "leaf" as the pinned leaf.
  ShopBootstrap setup(const TestShop& shop) const;
  // The shop's site configuration for this network, as signed invitations carry it.
  static nlohmann::json configuration(const TestShop& shop);

 private:
  ShopNetwork();

  std::unique_ptr<engine::testing::NetworkNamespace> namespace_;
  std::unique_ptr<engine::testing::TestPki> pki_;
};

// The shop's setup at an address: its origin "https://<address>" and destination the
// address, the PKI's CA as the issuer text and its "leaf" as the pinned leaf.
ShopBootstrap pinnedSetup(const TestShop& shop, const engine::testing::TestPki& pki, const std::string& address);

// An account that the test shop knows.
struct TestShopAccount {
  halcyra::Uuid id;
  std::string email;
  std::string password;
  std::string name;
  bool mustChangePassword = false;

  nlohmann::json toJson() const;
};

}  // namespace tovel::testsupport
