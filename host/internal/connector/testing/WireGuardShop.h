#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "common/Bytes.h"
#include "host/internal/connector/Config.h"
#include "host/internal/connector/Probe.h"
#include "host/internal/wireguard/Keys.h"
#include "host/testing/Netns.h"
#include "host/testing/PythonServers.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"

namespace engine::connector::testing {

// A shop in a namespace: wireguard-go on UDP 127.0.0.1:51821 with the shop's
// addresses 10.203.0.1 and fd00:203::1, one peer (this device, 10.203.0.2 and
// fd00:203::2), and HTTPS servers for "shop.example.com" on both addresses: port 3443
// with the shop CA's leaf, port 443 with a leaf of an unrelated CA.
class WireGuardShop {
 public:
  struct Site {
    PublicSite site;
    std::string leafSHA256;  // the setup's pin
  };

  static constexpr const char* endpoint = "127.0.0.1:51821";
  static constexpr const char* origin = "https://shop.example.com:3443";
  static constexpr const char* foreignOrigin = "https://shop.example.com";

  WireGuardShop();
  // False, with a test failure recorded, when a part did not start.
  bool start();

  // A site whose setup names the given bundle (the shop CA's when nothing is given)
  // and pins the leaf with this digest (the shop leaf's when empty).
  Site site(const std::string& destination, const std::string& httpsOrigin = origin,
                  std::optional<std::string> bundle = std::nullopt, std::string leafSHA256 = {}) const;
  // A probe made inside the namespace (its UDP socket lives there), dialling the
  // destination at the site's service port and pinning the site's leaf, as the
  // bootstrap client sets it up. Each probe has a device key of its own, which
  // becomes the shop's one peer.
  common::Result<std::unique_ptr<Probe>> probe(const Site& site, const std::string& clientIP);

  engine::testing::NetworkNamespace ns;
  engine::testing::TestPki pki;
  wireguard::PrivateKey shopKey;
  wireguard::PrivateKey deviceKey;  // the latest probe's
  std::string leafSHA256;
  std::string foreignLeafSHA256;

 private:
  engine::testing::TempDir dir_;
  bool admit(const wireguard::PrivateKey& key);

  std::string goName_;
  std::string admitted_;
  std::vector<std::unique_ptr<engine::testing::HttpsServer>> servers_;
};

}  // namespace engine::connector::testing
