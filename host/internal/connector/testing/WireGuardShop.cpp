/*
 * Builds a small shop for tests: a WireGuard interface in a network namespace with HTTPS servers
 * behind it, and the setups and probes that talk to it. start must succeed before probe is called,
 * because probe changes the peer of the running interface. All probes share that one interface and
 * its single peer, so admitting a new key shuts out the one before. site only assembles data and
 * changes nothing in the shop.
 */
#include "host/internal/connector/testing/WireGuardShop.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Base64.h"
#include "common/Digest.h"
#include "host/internal/connector/LeafPin.h"
#include "host/internal/connector/ShopSetup.h"
#include "host/internal/wireguard/UdpBind.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/WireGuardGo.h"

namespace engine::connector::testing {

using engine::testing::HttpsServer;
using engine::testing::NetworkNamespace;
using engine::testing::TestPki;

// Members are initialised in the order the class declares them, so pki exists before the two leaf
// digests are taken from it.
WireGuardShop::WireGuardShop()
    : ns("shop"),
      pki({"shop.example.com"}),
      shopKey(wireguard::x25519::generatePrivateKey()),
      deviceKey(wireguard::x25519::generatePrivateKey()),
      leafSHA256(TestPki::sha256OfCertificate(pki.leafPem())),
      foreignLeafSHA256(TestPki::sha256OfCertificate(pki.foreignLeafPem())),
      goName_(NetworkNamespace::interfaceName("wgs")) {}

bool WireGuardShop::start() {
  if (!engine::testing::startWireGuardGo(ns, goName_, dir_.file("wireguard-go.log"))) {
    ADD_FAILURE() << "wireguard-go did not start";
    return false;
  }
  const std::string keyFile = dir_.file("shop.key");
  {
    // The stream's scope ends before wg runs, which flushes and closes the file. Otherwise wg
    // could read an incomplete key.
    std::ofstream file(keyFile);
    file << halcyra::base64Encode(shopKey.span()) << "\n";
  }
  chmod(keyFile.c_str(), 0600);
  if (ns.run({"wg", "set", goName_, "private-key", keyFile, "listen-port", "51821"}) != 0 || !admit(deviceKey)) {
    ADD_FAILURE() << "wg set";
    return false;
  }
  ns.mustRun({"ip", "addr", "add", "10.203.0.1/24", "dev", goName_});
  // nodad skips duplicate address detection. Without it the address stays tentative for a while,
  // and a server could not bind to it yet.
  ns.mustRun({"ip", "-6", "addr", "add", "fd00:203::1/64", "dev", goName_, "nodad"});
  ns.mustRun({"ip", "link", "set", goName_, "mtu", "1420", "up"});
  // The servers listen on the tunnel's own addresses, so they are made only after those were added
  // and the link is up.
  for (const char* address : {"10.203.0.1", "fd00:203::1"}) {
    servers_.push_back(std::make_unique<HttpsServer>(address, 3443, pki.leafPem(), pki.leafKey(), &ns));
    servers_.push_back(std::make_unique<HttpsServer>(address, 443, pki.foreignLeafPem(), pki.foreignLeafKey(), &ns));
  }
  for (const auto& server : servers_) {
    if (!server->ready()) {
      ADD_FAILURE() << "HTTPS server";
      return false;
    }
  }
  return true;
}

WireGuardShop::Site WireGuardShop::site(const std::string& destination, const std::string& httpsOrigin,
                               std::optional<std::string> bundle, std::string leaf) const {
  ShopSetup setup;
  setup.version = 2;
  setup.siteID = "6f1c2a9e-3b7d-4e10-9a55-0c2d8e7f4b31";
  setup.name = "Harbour Street";
  setup.hostPublicKey = halcyra::base64Encode(*wireguard::x25519::publicKey(shopKey));
  setup.httpsOrigin = httpsOrigin;
  setup.destination = destination;
  // An empty string counts as a given bundle and reaches the setup as such; only nullopt reads the
  // shop CA's file. The digest below is taken from these same bytes, so it fits a substituted
  // bundle too.
  setup.issuerCA = halcyra::toBytes(bundle ? *bundle : TestPki::readFile(pki.caPem()));
  setup.issuerSHA256 = halcyra::sha256LowerHex(setup.issuerCA);
  setup.leafSHA256 = leaf.empty() ? leafSHA256 : leaf;
  return {publicSiteFromSetup(setup), setup.leafSHA256};
}

// wireguard-go drops an initiation that follows the last one of the same peer within
// 20 ms, which back-to-back probes with one key would run into.
bool WireGuardShop::admit(const wireguard::PrivateKey& key) {
  std::vector<std::string> command{"wg", "set", goName_};
  // The old peer is removed and the new one added by a single command, in the form "peer OLD
  // remove peer NEW allowed-ips ...". The first call has no old peer to remove.
  if (!admitted_.empty()) command.insert(command.end(), {"peer", admitted_, "remove"});
  admitted_ = halcyra::base64Encode(*wireguard::x25519::publicKey(key));
  command.insert(command.end(), {"peer", admitted_, "allowed-ips", "10.203.0.2/32,fd00:203::2/128"});
  return ns.run(command) == 0;
}

common::Result<std::unique_ptr<Probe>> WireGuardShop::probe(const Site& shopSite, const std::string& clientIP) {
  // The new key replaces the one of any earlier probe, which the shop then no longer accepts.
  // Tests should be done with one probe before they make the next.
  deviceKey = wireguard::x25519::generatePrivateKey();
  if (!admit(deviceKey)) return common::Error("peer_not_admitted");
  // The lambda returns a number, so the probe comes out through this variable. It is still empty
  // afterwards if the lambda did not run.
  std::optional<common::Result<std::unique_ptr<Probe>>> built;
  ns.inside([&] {
    built.emplace(
        newProbeWithBind(shopSite.site, clientIP, deviceKey.span(), wireguard::newStandardUdpBind(), endpoint));
    return 0;
  });
  if (!built) return common::Error("probe_not_built");
  if (!*built) return built->error();
  auto& probe = built->value();
  probe->dialAlwaysTo(*common::IPAddress::parse(shopSite.site.config.destination),
                      shopSite.site.config.ServicePort());
  // A pin that outlives every TLS context the client makes.
  auto pin = std::make_shared<LeafPin>(shopSite.leafSHA256);
  probe->client().setConnectionCheck([pin](X509* leaf) { return pin->check(leaf).ok(); });
  probe->client().setTimeout(std::chrono::seconds(20));
  return std::move(*built);
}

}  // namespace engine::connector::testing
