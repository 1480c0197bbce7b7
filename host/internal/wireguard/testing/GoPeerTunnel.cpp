#include "host/internal/wireguard/testing/GoPeerTunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/Base64.h"
#include "common/Hex.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/UdpBind.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/TcpServer.h"
#include "host/testing/WireGuardGo.h"
#include "TovelCore/testing/TestWorld.h"

namespace engine::wireguard::testing {

using engine::testing::NetworkNamespace;
using engine::testing::runProgram;
using engine::testing::TcpServer;

GoPeerTunnel::GoPeerTunnel(Options opts)
    : options(std::move(opts)),
      ours("wgours"),
      theirs("wggo"),
      tunName(NetworkNamespace::interfaceName("tun")),
      goName(NetworkNamespace::interfaceName("wgg")),
      ourKey(x25519::generatePrivateKey()),
      theirKey(x25519::generatePrivateKey()) {}

// Also runs after a start() that stopped early, when there may be no device or key file yet.
GoPeerTunnel::~GoPeerTunnel() {
  if (device) device->close();
  if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
}

std::string GoPeerTunnel::ourPublicBase64() const { return halcyra::base64Encode(*x25519::publicKey(ourKey)); }
std::string GoPeerTunnel::ourPublicHex() const { return halcyra::lowerHex(*x25519::publicKey(ourKey)); }
std::string GoPeerTunnel::theirPublicHex() const { return halcyra::lowerHex(*x25519::publicKey(theirKey)); }
// These outer addresses must match the ones start() puts on the veth ends.
std::string GoPeerTunnel::ourOuterAddress() const { return options.ipv6Outer ? "fd00:150::1" : "172.31.150.1"; }
std::string GoPeerTunnel::theirOuterAddress() const { return options.ipv6Outer ? "fd00:150::2" : "172.31.150.2"; }
std::string GoPeerTunnel::theirEndpoint(int port) const {
  return options.ipv6Outer ? "[fd00:150::2]:" + std::to_string(port) : "172.31.150.2:" + std::to_string(port);
}

bool GoPeerTunnel::wg(const std::vector<std::string>& arguments) const {
  std::vector<std::string> full{"wg"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  return theirs.run(full) == 0;
}

std::string GoPeerTunnel::theirShow(const std::string& field) const {
  std::string out;
  theirs.run({"wg", "show", goName, field}, &out);
  return out;
}

bool GoPeerTunnel::start() {
  const std::string vethOurs = NetworkNamespace::interfaceName("veo");
  const std::string vethTheirs = NetworkNamespace::interfaceName("vet");
  // Each end is created directly in its own namespace, so neither has to be moved there
  // afterwards.
  if (runProgram({"ip", "link", "add", vethOurs, "netns", ours.name(), "type", "veth", "peer", "name", vethTheirs,
                  "netns", theirs.name()}) != 0) {
    ADD_FAILURE() << "veth pair";
    return false;
  }
  // Both ends get IPv4 and IPv6 whatever ipv6Outer says; the option only picks which addresses the
  // endpoints use.
  for (auto [ns, veth, v4, v6] : {std::tuple{&ours, vethOurs, "172.31.150.1/24", "fd00:150::1/64"},
                                  std::tuple{&theirs, vethTheirs, "172.31.150.2/24", "fd00:150::2/64"}}) {
    ns->mustRun({"ip", "link", "set", "lo", "up"});
    ns->mustRun({"ip", "addr", "add", v4, "dev", veth});
    // nodad skips duplicate address detection, which would otherwise keep the address tentative
    // for a while and unusable for the first handshakes.
    ns->mustRun({"ip", "-6", "addr", "add", v6, "dev", veth, "nodad"});
    ns->mustRun({"ip", "link", "set", veth, "up"});
  }

  // Our side: a raw-IP TUN (or the one the options make) and the device on it, made
  // inside the namespace so that the bind's sockets belong there too.
  int fd = -1;
  // With makeTun, fd stays -1 and no address or MTU is set here; the TUN is made later, inside the
  // namespace.
  if (!options.makeTun) {
    fd = ours.openTun(tunName, false, options.virtioHeaders);
    if (fd < 0) {
      ADD_FAILURE() << "TUN";
      return false;
    }
    ours.mustRun({"ip", "addr", "add", "10.150.0.1/24", "dev", tunName});
    ours.mustRun({"ip", "link", "set", tunName, "mtu", "1420"});
  }
  // Lines after public_key apply to that peer, so the device's own key and port have to come
  // first.
  std::string settings = "private_key=" + halcyra::lowerHex(ourKey.span()) + "\nlisten_port=51820\npublic_key=" +
                         theirPublicHex() + "\nendpoint=" + theirEndpoint() + "\nallowed_ip=10.150.0.2/32\n";
  // The result names the step that failed: 1 for no TUN, 2 for refused settings, 3 for a device
  // that did not come up.
  int built = ours.inside([&] {
    std::shared_ptr<TunDevice> tun;
    if (options.makeTun) {
      tun = options.makeTun();
    } else if (auto made = createTunFromFd(fd)) {
      tun = *made;
    }
    if (!tun) return 1;
    std::shared_ptr<Bind> bind = newStandardUdpBind();
    if (options.wrapBind) bind = options.wrapBind(bind);
    device = std::make_unique<Device>(tun, bind, Logger::discard(), options.device);
    if (!device->ipcSet(settings)) return 2;
    return device->up() ? 0 : 3;
  });
  if (built != 0) {
    ADD_FAILURE() << "our device failed at step " << built;
    return false;
  }

  // Their side: wireguard-go makes its own TUN; wg configures it.
  if (!engine::testing::startWireGuardGo(theirs, goName)) {
    ADD_FAILURE() << "wireguard-go did not start";
    return false;
  }
  // wg takes a private key as a file path, not as a value. The path is kept so that the destructor
  // can remove the file.
  keyFile_ = tovel::testsupport::writeTestWorldSecretFile(goName + ".key", halcyra::base64Encode(theirKey.span()) + "\n").string();
  // Port 51821 has to be the one theirEndpoint() put in our settings, and 51820 is our
  // listen_port. An IPv6 endpoint needs brackets to set the port apart, as in [fd00:150::1]:51820.
  if (!wg({"set", goName, "private-key", keyFile_, "listen-port", "51821", "peer", ourPublicBase64(), "allowed-ips",
           "10.150.0.1/32", "endpoint",
           options.ipv6Outer ? "[" + ourOuterAddress() + "]:51820" : ourOuterAddress() + ":51820"})) {
    ADD_FAILURE() << "wg set";
    return false;
  }
  theirs.mustRun({"ip", "addr", "add", "10.150.0.2/24", "dev", goName});
  theirs.mustRun({"ip", "link", "set", goName, "mtu", "1420", "up"});
  return true;
}

// Given both a count and a deadline, ping exits with 0 only if count replies arrive in time, so a
// partial loss that is not made up by then also gives false. At 0.2 seconds apart, 5 requests take
// at least 0.8 seconds to send.
bool GoPeerTunnel::pingFromOurs(int count, int deadlineSeconds) {
  return ours.run({"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-w", std::to_string(deadlineSeconds),
                   "10.150.0.2"}) == 0;
}

bool GoPeerTunnel::pingFromTheirs(int count, int deadlineSeconds) {
  return theirs.run({"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-w",
                     std::to_string(deadlineSeconds), "10.150.0.1"}) == 0;
}

// The namespace that owns the address goes first and the opposite one after it.
bool GoPeerTunnel::echoFromTheirsToOurs(std::size_t size) { return engine::testing::echoTransfer(ours, "10.150.0.1", theirs, size); }
bool GoPeerTunnel::echoFromOursToTheirs(std::size_t size) { return engine::testing::echoTransfer(theirs, "10.150.0.2", ours, size); }

// Needs the device that start() builds. A key maps to a list because it can occur on several
// lines, whose values keep their order; a failed query gives an empty map.
std::map<std::string, std::vector<std::string>> GoPeerTunnel::ourState() const {
  std::map<std::string, std::vector<std::string>> state;
  auto text = device->ipcGet();
  if (!text) return state;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto equals = line.find('=');
    if (equals != std::string::npos) state[line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return state;
}

}  // namespace engine::wireguard::testing
