#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/testing/TestRemoteInvitation.h"
#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"

namespace tovel::testsupport {

// test_shop.py as the shop of a test remote invitation, signing with that shop's key,
// on 127.0.0.1 behind a leaf of a fresh private CA. Ended by its pid when it goes.
class TestShopServer {
 public:
  explicit TestShopServer(const TestRemoteInvitation& invitation);

  bool ready() const { return port_ > 0; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // The CA that issued the shop's leaf, as a PEM file.
  std::string caFile() const { return pki_.caPem(); }

  // Steers the following requests (see test_shop.py for the knobs).
  void setBehaviour(const nlohmann::json& behaviour);
  // What reached the shop, oldest first.
  std::vector<nlohmann::json> requests() const;

  // The shop's description as its config file carries it.
  static nlohmann::json config(const TestRemoteInvitation& invitation);

 private:
  engine::testing::TempDir dir_;
  engine::testing::TestPki pki_;
  engine::testing::ChildProcess process_;
  int port_ = 0;
};

}  // namespace tovel::testsupport
