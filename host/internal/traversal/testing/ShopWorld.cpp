/*
 * Assembles a shop behind the simulated NAT and a WireGuard device that reaches it. start() brings
 * up STUN, wireguard-go and the test shop in that order and stops at the first failure;
 * startDevice() then adds the device's end of the tunnel in the inner namespace. The two key pairs
 * made in the constructor tie the parts together, since the identity, the host's configuration and
 * the device's configuration all derive from them. ping() and echo() address the host by its
 * tunnel address.
 */
#include "host/internal/traversal/testing/ShopWorld.h"

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/Hex.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/TcpServer.h"
#include "host/testing/WireGuardGo.h"

namespace engine::traversal::testing {

using engine::testing::NetworkNamespace;

namespace {

std::string base64Of(const wireguard::PrivateKey& key) { return halcyra::base64Encode(key.span()); }
std::string publicBase64Of(const wireguard::PrivateKey& key) {
  return halcyra::base64Encode(*wireguard::x25519::publicKey(key));
}
std::string publicHexOf(const wireguard::PrivateKey& key) { return halcyra::lowerHex(*wireguard::x25519::publicKey(key)); }

}  // namespace

ShopWorld::ShopWorld()
    : pki({shopAddress}),
      hostKey(wireguard::x25519::generatePrivateKey()),
      deviceKey(wireguard::x25519::generatePrivateKey()),
      goName(NetworkNamespace::interfaceName("wgh")) {
  identity.siteID = "6f1c2a9e-3b7d-4e10-9a55-0c2d8e7f4b31";
  identity.deviceID = "0b5d6c7e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  identity.memberID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
  // These must be the public halves of the keys both tunnel ends are configured with, or the
  // handshake cannot succeed.
  identity.publicKey = publicBase64Of(deviceKey);
  identity.hostKey = publicBase64Of(hostKey);
  identity.peerAddress = "10.66.0.2";
  identity.httpsOrigin = "https://shop.example.com:3443";
  identity.destination = "10.66.0.1";
}

bool ShopWorld::start() {
  if (!net.startBothStunServers(*net.inner)) return false;
  if (!startWireGuardGo()) return false;
  engine::testing::TestShopSettings settings;
  settings.address = shopAddress;
  settings.port = shopPort;
  settings.certificate = pki.leafPem();
  settings.key = pki.leafKey();
  settings.rootSeedHex = signer.seedHex();
  settings.hostPrivateKeyBase64 = base64Of(hostKey);
  // The shop runs in the same namespace as wireguard-go, so loopback reaches it.
  settings.wireguardAddress = "127.0.0.1";
  settings.wireguardPort = wireguardPort;
  settings.identities = nlohmann::json::array({nlohmann::json::parse(*common::EncodeJSON(identity))});
  // The shop is given a plain pointer to the outer namespace. It is declared after net and so
  // destroyed before it.
  shop = std::make_unique<engine::testing::TestShop>(settings, net.outer.get());
  EXPECT_TRUE(shop->ready()) << "the test shop did not start: " << shop->log();
  return shop->ready();
}

bool ShopWorld::startWireGuardGo() {
  if (!engine::testing::startWireGuardGo(*net.outer, goName, (net.workdir / "wireguard-go.log").string())) {
    ADD_FAILURE() << "wireguard-go did not start";
    return false;
  }
  const auto keyFile = (net.workdir / "host.key").string();
  // The temporary stream is closed at the end of this statement, so the key is on file before wg
  // reads it.
  std::ofstream(keyFile) << base64Of(hostKey) << "\n";
  // The peer gets no endpoint: WireGuard learns it from the first authenticated packet, which
  // suits a device whose address the NAT rewrites.
  const int configured = net.outer->run({"wg", "set", goName, "private-key", keyFile, "listen-port",
                                         std::to_string(wireguardPort), "peer", publicBase64Of(deviceKey),
                                         "allowed-ips", "10.66.0.2/32"});
  EXPECT_EQ(configured, 0) << "wg set";
  net.outer->mustRun({"ip", "addr", "add", "10.66.0.1/24", "dev", goName});
  net.outer->mustRun({"ip", "link", "set", goName, "up"});
  return configured == 0;
}

std::unique_ptr<wireguard::Device> ShopWorld::startDevice(std::shared_ptr<wireguard::Bind> bind) {
  const auto tunName = NetworkNamespace::interfaceName("tun");
  const int fd = net.inner->openTun(tunName);
  if (fd < 0) return nullptr;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // This is the one address the host allows for this peer; tunnel packets from another source
  // would be dropped there.
  net.inner->mustRun({"ip", "addr", "add", "10.66.0.2/24", "dev", tunName});
  auto tun = wireguard::createTunFromFd(fd);
  if (!tun) return nullptr;
  auto device = std::make_unique<wireguard::Device>(*tun, std::move(bind), wireguard::Logger::discard());
  // The device takes its keys in hexadecimal, unlike wg, which takes base64. No namespace here has
  // the endpoint address, so the tunnel works only if the bind finds a path of its own.
  const std::string config = "private_key=" + halcyra::lowerHex(deviceKey.span()) +
                             "\npublic_key=" + publicHexOf(hostKey) +
                             "\nendpoint=203.0.113.9:51820\nallowed_ip=10.66.0.1/32\n";
  if (!device->ipcSet(config)) return nullptr;
  // The bind's dial starts on this thread, so it runs in the device's namespace.
  const int up = net.inner->inside([&] { return device->up().ok() ? 1 : 0; });
  if (up != 1) return nullptr;
  return device;
}

// With a deadline set, ping goes on sending until one reply arrives, so requests lost while the
// tunnel comes up do not make it fail.
bool ShopWorld::ping() { return net.inner->run({"ping", "-c", "1", "-w", "10", "10.66.0.1"}) == 0; }

bool ShopWorld::echo(std::size_t size) { return engine::testing::echoTransfer(*net.outer, "10.66.0.1", *net.inner, size); }

void ShopWorld::blockDirectPath() {
  net.nat->mustRun({"nft", "add", "table", "ip", "blockdirect"});
  net.nat->mustRun({"nft", "add", "chain", "ip", "blockdirect", "forward", "{ type filter hook forward priority 0 ; }"});
  // Both conditions must hold for a drop: a request to port 3478 and the reply from it pass, while
  // a datagram from port 40000 to 51820 does not. TCP is not matched, so the shop stays reachable.
  net.nat->mustRun({"nft", "add", "rule", "ip", "blockdirect", "forward", "udp", "dport", "!=", "{ 3478, 3479 }", "udp",
                    "sport", "!=", "{ 3478, 3479 }", "drop"});
}

// Needs the shop that start() creates.
void ShopWorld::reset() {
  shop->setFaults(nlohmann::json::object());
  unblockDirectPath();
}

// A table of its own lets the block go in one command and leaves the masquerading in place. The
// command fails when nothing is blocked, as reset() may find, hence run() and not mustRun().
void ShopWorld::unblockDirectPath() { net.nat->run({"nft", "delete", "table", "ip", "blockdirect"}); }

GatherFunction ShopWorld::gather() const {
  // The settings are captured by value, so the function does not depend on this object's lifetime.
  return [ice = net.settings](const common::Context& context, Signal skeleton) {
    return Session::Gather(context, std::move(skeleton), ice);
  };
}

}  // namespace engine::traversal::testing
