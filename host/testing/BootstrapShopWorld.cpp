/*
 * Builds a small network from two namespaces joined by a virtual Ethernet pair, runs the test shop
 * and its WireGuard endpoint on one side and STUN servers on the other, and produces the signed
 * documents and settings a client needs to reach them. The keys drawn in the constructor are
 * shared state: the WireGuard peer list, the shop's settings and the JSON documents are all
 * derived from them, so they agree as long as no key changes after start(). start() has to succeed
 * before reset() or the path switching methods are used, because it fills in the shop object and
 * the device's link name.
 */
#include "host/testing/BootstrapShopWorld.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/Ed25519.h"
#include "common/Hex.h"
#include "common/SecureRandom.h"
#include "common/SigningInput.h"
#include "common/X25519.h"
#include "host/testing/WireGuardGo.h"

namespace engine::testing {

namespace {

constexpr const char* shopAddress = "11.0.0.3";
constexpr const char* deviceAddress = "11.0.0.20";
constexpr int wireguardPort = 51820;
// Goes into the signing input of both documents, apart from their own "version" fields, which are
// 2 for the setup and 3 for the admission.
constexpr std::int64_t signedVersion = 2;

// The derived key is dereferenced unchecked, so the argument must be a valid private key; callers
// here pass 32 bytes.
std::string publicBase64(const halcyra::Bytes& privateKey) {
  return halcyra::base64Encode(*halcyra::x25519::publicKey(privateKey));
}

// Converts through text because the two JSON types order keys differently: nlohmann::json sorts
// them, so the insertion order is lost. Signed payloads stay ordered_json for their dump.
nlohmann::json plain(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

}  // namespace

// Members are initialised in the order the header declares them, not the order written here.
// leafSHA256 reads pki, so pki must stay declared above it. The private half of enrolledPublicKey
// is dropped at once, so nothing here can dial with that key.
BootstrapShopWorld::BootstrapShopWorld(halcyra::Bytes seed)
    : pki({shopAddress, "shop.example.com"}),
      rootSeed(std::move(seed)),
      hostKey(halcyra::secureRandomBytes(32)),
      setupKey(halcyra::secureRandomBytes(32)),
      deviceKey(halcyra::secureRandomBytes(32)),
      enrolledPublicKey(publicBase64(halcyra::secureRandomBytes(32))),
      leafSHA256(TestPki::sha256OfCertificate(pki.leafPem())),
      link_(NetworkNamespace::interfaceName("bsl")),
      goName_(NetworkNamespace::interfaceName("bwg")),
      tunName_(NetworkNamespace::interfaceName("btun")) {}

halcyra::Bytes BootstrapShopWorld::fixedRootSeed() {
  halcyra::Bytes seed(32);
  // Counts up from 0x51 to 0x70 over the 32 bytes, which gives the same root key in every run.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x51 + i);
  return seed;
}

void BootstrapShopWorld::reset() {
  shop->setFaults(nlohmann::json::object());
  restoreDirectPath();
}

bool BootstrapShopWorld::start() {
  const auto deviceLink = NetworkNamespace::interfaceName("bdl");
  // One command makes both ends and puts the peer straight into the device's namespace, so it
  // never has to be moved.
  shopSide.mustRun({"ip", "link", "add", link_, "type", "veth", "peer", "name", deviceLink, "netns", device.name()});
  shopSide.mustRun({"ip", "addr", "add", std::string(shopAddress) + "/24", "dev", link_});
  // A second subnet on the same link. It carries the route to the shop once takeAwayDirectPath has
  // removed the device's first address.
  shopSide.mustRun({"ip", "addr", "add", "10.99.0.1/24", "dev", link_});
  shopSide.mustRun({"ip", "link", "set", link_, "up"});
  device.mustRun({"ip", "addr", "add", std::string(deviceAddress) + "/24", "dev", deviceLink});
  device.mustRun({"ip", "addr", "add", "10.99.0.2/24", "dev", deviceLink});
  device.mustRun({"ip", "link", "set", deviceLink, "up"});
  // The STUN servers listen on the device's loopback, which is down in a new namespace, so this
  // comes before startStun.
  device.mustRun({"ip", "link", "set", "lo", "up"});
  shopSide.mustRun({"ip", "link", "set", "lo", "up"});
  deviceLink_ = deviceLink;
  // The host precedes the shop because startHost assigns the destination address that the shop's
  // onboarding interface uses.
  if (!startStun() || !startHost()) return false;

  TestShopSettings settings;
  settings.address = shopAddress;
  settings.port = 8443;
  settings.certificate = pki.leafPem();
  settings.key = pki.leafKey();
  settings.rootSeedHex = halcyra::lowerHex(rootSeed);
  settings.hostPrivateKeyBase64 = halcyra::base64Encode(hostKey);
  settings.wireguardAddress = "127.0.0.1";
  settings.wireguardPort = wireguardPort;
  settings.identities = nlohmann::json::array({plain(bootstrapIdentity()), plain(tunnelIdentity())});
  settings.onboardingAddress = destination;
  settings.onboardingCertificate = pki.leafPem();
  settings.onboardingKey = pki.leafKey();
  settings.onboardingSiteID = siteID;
  settings.enrollment = enrollment;
  // The shop receives a pointer to shopSide, which is declared earlier in the class and so
  // outlives it.
  shop = std::make_unique<TestShop>(settings, &shopSide);
  EXPECT_TRUE(shop->ready()) << "the test shop did not start: " << shop->log();
  return shop->ready();
}

bool BootstrapShopWorld::startStun() {
  for (const char* port : {"3478", "3479"}) {
    auto& coturn = device.spawn({"turnserver", "-n", "--listening-ip=127.0.0.1", std::string("--listening-port=") + port,
                                 "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--simple-log",
                                 "--pidfile=" + dir_.file(std::string("stun-") + port + ".pid"),
                                 "--log-file=" + dir_.file(std::string("stun-") + port + ".log")});
    // With -H the socket listing has no header, so empty output means that no UDP socket holds the
    // port yet, and the wait goes on.
    const bool bound = waitUntilReady(coturn, [&] {
      std::string listening;
      device.run({"ss", "-Hlun", std::string("sport = :") + port}, &listening);
      return !listening.empty();
    });
    if (!bound) {
      ADD_FAILURE() << "coturn on 127.0.0.1:" << port << " did not start";
      return false;
    }
  }
  return true;
}

bool BootstrapShopWorld::startHost() {
  if (!engine::testing::startWireGuardGo(shopSide, goName_, dir_.file("wireguard-go.log"))) {
    ADD_FAILURE() << "wireguard-go did not start";
    return false;
  }
  const auto keyFile = dir_.file("host.key");
  // The temporary stream closes at the end of this statement, so the key is on disk before wg
  // reads the file.
  std::ofstream(keyFile) << halcyra::base64Encode(hostKey) << "\n";
  ::chmod(keyFile.c_str(), 0600);
  // Each peer may use a single tunnel address, the setup key clientAddress and the device key
  // tunnelAddress. WireGuard picks the peer for a reply by these entries, so they must not
  // overlap.
  const int configured = shopSide.run({"wg", "set", goName_, "private-key", keyFile, "listen-port",
                                       std::to_string(wireguardPort), "peer", publicBase64(setupKey), "allowed-ips",
                                       std::string(clientAddress) + "/32", "peer", publicBase64(deviceKey),
                                       "allowed-ips", std::string(tunnelAddress) + "/32"});
  EXPECT_EQ(configured, 0) << "wg set";
  // The /24 also routes replies for both client addresses into this interface.
  shopSide.mustRun({"ip", "addr", "add", std::string(destination) + "/24", "dev", goName_});
  shopSide.mustRun({"ip", "link", "set", goName_, "mtu", "1420", "up"});
  return configured == 0;
}

nlohmann::ordered_json BootstrapShopWorld::bootstrapIdentity() const {
  // The invitation's ID fills the member field as well, and "purpose" and "invitationID" set this
  // identity apart from the tunnel's.
  return {{"siteID", siteID},
          {"deviceID", setupDeviceID},
          {"memberID", invitationID},
          {"publicKey", setupPublicKeyBase64()},
          {"hostKey", hostPublicKeyBase64()},
          {"peerAddress", clientAddress},
          {"httpsOrigin", httpsOrigin},
          {"destination", destination},
          {"purpose", "onboarding"},
          {"invitationID", invitationID}};
}

nlohmann::ordered_json BootstrapShopWorld::tunnelIdentity() const {
  return {{"siteID", siteID},          {"deviceID", deviceID},       {"memberID", memberID},
          {"publicKey", publicBase64(deviceKey)}, {"hostKey", hostPublicKeyBase64()}, {"peerAddress", tunnelAddress},
          {"httpsOrigin", httpsOrigin}, {"destination", destination}};
}

// The issuer's digest covers the same file bytes that issuerCA encodes, so it can be checked
// against the decoded field. leafSHA256 is computed from the certificate instead.
nlohmann::ordered_json BootstrapShopWorld::setupPayload() const {
  const std::string ca = TestPki::readFile(pki.caPem());
  return {{"version", 2},
          {"siteID", siteID},
          {"name", "Harbour Street"},
          {"hostPublicKey", hostPublicKeyBase64()},
          {"httpsOrigin", httpsOrigin},
          {"destination", destination},
          {"issuerCA", halcyra::base64Encode(halcyra::asBytes(ca))},
          {"issuerSHA256", halcyra::sha256LowerHex(halcyra::asBytes(ca))},
          {"leafSHA256", leafSHA256},
          {"coordinationOrigin", coordinationOrigin}};
}

// With now at 1000 the admission runs from 999 to 1600, so it has already begun when it is made.
// It names two keys: setupPublicKey for the temporary tunnel and publicKey for the device being
// enrolled.
nlohmann::ordered_json BootstrapShopWorld::admissionPayload(std::int64_t now) const {
  return {{"version", 3},
          {"purpose", "onboarding"},
          {"siteID", siteID},
          {"invitationID", invitationID},
          {"setupDeviceID", setupDeviceID},
          {"setupPublicKey", setupPublicKeyBase64()},
          {"deviceID", deviceID},
          {"publicKey", enrolledPublicKey},
          {"hostPublicKey", hostPublicKeyBase64()},
          {"destination", destination},
          {"clientAddress", clientAddress},
          {"httpsOrigin", httpsOrigin},
          {"issuedAt", now - 1},
          {"expiresAt", now + 600}};
}

// The payload travels as the exact text that was signed, so a reader verifies the decoded bytes
// and need not serialise the JSON again.
nlohmann::ordered_json BootstrapShopWorld::sign(const std::string& label, const std::string& payload) const {
  const auto key = halcyra::ed25519::SigningKey::fromSeed(rootSeed);
  const auto signature = key->sign(halcyra::signingInput(label, halcyra::asBytes(payload), signedVersion));
  return {{"payload", halcyra::base64Encode(halcyra::asBytes(payload))},
          {"signature", halcyra::base64Encode(signature)}};
}

// The outer IDs and key come from this object, not from the arguments. A test that alters a
// document therefore changes only its signed part, and the outer fields keep their usual values.
nlohmann::ordered_json BootstrapShopWorld::configuration(const nlohmann::ordered_json& setup,
                                                         const nlohmann::ordered_json& admission) const {
  return {{"root", rootKeyBase64()},
          {"setup", sign("shop-setup", setup.dump())},
          {"admission", sign("remote-setup-admission", admission.dump())},
          {"siteID", siteID},
          {"invitationID", invitationID},
          {"setupDeviceID", setupDeviceID},
          {"deviceID", deviceID},
          {"publicKey", enrolledPublicKey}};
}

std::string BootstrapShopWorld::configuration(std::int64_t now) const {
  return configuration(setupPayload(), admissionPayload(now)).dump();
}

// This is the WireGuard configuration protocol, with keys in hex. A public_key line opens a peer,
// so private_key goes before it and the endpoint, allowed address and keepalive after it. The
// endpoint is from a range reserved for documentation and belongs to neither namespace.
std::string BootstrapShopWorld::tunnelSettings() const {
  return "private_key=" + halcyra::lowerHex(deviceKey) + "\npublic_key=" +
         halcyra::lowerHex(*halcyra::base64Decode(hostPublicKeyBase64())) +
         "\nendpoint=203.0.113.9:51820\nallowed_ip=" + destination + "/32\npersistent_keepalive_interval=15\n";
}

nlohmann::ordered_json BootstrapShopWorld::coordination() const {
  return {{"origin", coordinationOrigin}, {"root", rootKeyBase64()}, {"identity", tunnelIdentity()}};
}

int BootstrapShopWorld::openTunnelDevice() {
  const int fd = device.openTun(tunName_);
  if (fd < 0) return -1;
  // The /24 contains the destination, so the kernel sends traffic for it into this device.
  device.mustRun({"ip", "addr", "add", std::string(tunnelAddress) + "/24", "dev", tunName_});
  return fd;
}

bool BootstrapShopWorld::ping() const {
  // With both options ping keeps sending until one reply arrives or ten seconds pass, which leaves
  // time for a handshake.
  return device.run({"ping", "-c", "1", "-w", "10", destination}) == 0;
}

void BootstrapShopWorld::takeAwayDirectPath() {
  // Removing the address also removes its connected route, which would otherwise clash with the
  // route added next for the same subnet.
  device.mustRun({"ip", "addr", "del", std::string(deviceAddress) + "/24", "dev", deviceLink_});
  device.mustRun({"ip", "route", "add", "11.0.0.0/24", "via", "10.99.0.1"});
  device.mustRun({"nft", "add", "table", "ip", "nodirect"});
  device.mustRun({"nft", "add", "chain", "ip", "nodirect", "out", "{ type filter hook output priority 0 ; }"});
  // Matching the link's name spares UDP on loopback and in the tunnel, and TCP to the shop still
  // passes.
  device.mustRun({"nft", "add", "rule", "ip", "nodirect", "out", "oifname", deviceLink_, "meta", "l4proto", "udp",
                  "drop"});
}

void BootstrapShopWorld::restoreDirectPath() {
  // These use run, not mustRun, since reset() also calls this while the direct path is intact and
  // there is nothing to undo. Deleting the table takes its chain and rule along.
  device.run({"nft", "delete", "table", "ip", "nodirect"});
  device.run({"ip", "route", "del", "11.0.0.0/24", "via", "10.99.0.1"});
  device.run({"ip", "addr", "add", std::string(deviceAddress) + "/24", "dev", deviceLink_});
}

std::string BootstrapShopWorld::rootKeyBase64() const {
  // Derived from the seed on each call, as in sign(), so the published root and the signatures
  // match.
  const auto key = halcyra::ed25519::SigningKey::fromSeed(rootSeed);
  return halcyra::base64Encode(key->publicKey());
}
std::string BootstrapShopWorld::hostPublicKeyBase64() const { return publicBase64(hostKey); }
std::string BootstrapShopWorld::setupPublicKeyBase64() const { return publicBase64(setupKey); }

}  // namespace engine::testing
