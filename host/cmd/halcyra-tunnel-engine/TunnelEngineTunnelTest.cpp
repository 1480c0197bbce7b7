// Tunnels through the C header only, against a wireguard-go peer in a second namespace.
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/Hex.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"
#include "host/internal/traversal/testing/LanLink.h"
#include "host/testing/Netns.h"
#include "host/testing/WireGuardGo.h"
#include "TovelCore/testing/TestWorld.h"

namespace {

using engine::testing::NetworkNamespace;

// These constants repeat what SetUp() and startPeer() write out as literals: the peer's side of
// the 10.231.0 LAN and the address given to its WireGuard interface. Change them together.
constexpr const char* peerLanAddress = "10.231.0.2";
constexpr std::uint16_t peerPort = 51820;
constexpr const char* peerTunnelAddress = "10.232.0.2";

// Holds raw key bytes. They are written in base64 for the wg tool and in lower-case hex for the
// engine's settings.
struct KeyPair {
  halcyra::Bytes privateKey;
  halcyra::Bytes publicKey;
};

KeyPair makeKeyPair() {
  KeyPair pair{halcyra::secureRandomBytes(32), {}};
  const auto publicKey = halcyra::x25519::publicKey(pair.privateKey);
  pair.publicKey.assign(publicKey->begin(), publicKey->end());
  return pair;
}

// Frees the C string at the end of the scope; a null value is fine, since free() ignores it.
struct Text {
  explicit Text(char* text) : value(text) {}
  ~Text() { std::free(value); }
  char* value;
};

// Empty when the engine returns null, as it does for a handle that has been stopped.
std::optional<nlohmann::json> publicStats(int32_t handle) {
  Text text(zqTunnelPublicStats(handle));
  if (!text.value) return std::nullopt;
  return nlohmann::json::parse(text.value);
}

// Probes each number from 0 to 4095: fcntl fails on a closed descriptor, so the successes are the
// open ones. Tests compare the count before and after to find descriptors the engine left open.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// client namespace: a TUN "tu..." (10.232.0.1/24) that the engine runs on, and a LAN
// "en..." (10.231.0.1/24) joined to the peer namespace, where wireguard-go listens on
// 10.231.0.2:51820 with the tunnel address 10.232.0.2.
class TunnelEngineTunnelTest : public ::testing::Test {
 protected:
  // Builds both namespaces and the LAN between them. Both key pairs must exist before startPeer(),
  // which configures the peer with its own private key and the client's public one. The client's
  // TUN device comes last, and its descriptor stays open for the whole test.
  void SetUp() override {
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0 ||
        engine::testing::runProgram({"wg", "--version"}) != 0) {
      GTEST_SKIP() << "tunnel tests need wireguard-go and wg";
    }
    client_ = std::make_unique<NetworkNamespace>("tec");
    peer_ = std::make_unique<NetworkNamespace>("tep");
    clientKeys_ = makeKeyPair();
    peerKeys_ = makeKeyPair();

    lan_ = join("en", "10.231.0");
    startPeer();
    tun_ = NetworkNamespace::interfaceName("tu");
    tunFd_ = client_->openTun(tun_);
    ASSERT_GE(tunFd_, 0);
    client_->mustRun({"ip", "addr", "add", "10.232.0.1/24", "dev", tun_});
  }

  void TearDown() override {
    // Tunnels are stopped while the TUN descriptor and the namespaces they use still exist.
    for (int32_t handle : handles_) zqTunnelStop(handle);
    if (tunFd_ >= 0) ::close(tunFd_);
    peer_.reset();
    // The control socket and the key file live in the file system, which a network namespace does
    // not separate, so they do not go away with the peer and are removed by hand.
    if (!wg_.empty()) ::unlink(("/var/run/wireguard/" + wg_ + ".sock").c_str());
    if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
  }

  std::string join(const std::string& label, const std::string& network) {
    return engine::testing::joinLan(*client_, *peer_, label, network);
  }

  void startPeer() {
    wg_ = NetworkNamespace::interfaceName("wg");
    ASSERT_TRUE(engine::testing::startWireGuardGo(*peer_, wg_)) << "wireguard-go did not start";

    // wg reads a private key from a file and not from its command line, so the key is written out
    // first. TearDown() removes the file.
    keyFile_ =
        tovel::testsupport::writeTestWorldSecretFile(wg_ + ".key", halcyra::base64Encode(peerKeys_.privateKey) + "\n").string();
    peer_->mustRun({"wg", "set", wg_, "listen-port", std::to_string(peerPort), "private-key", keyFile_, "peer",
                    halcyra::base64Encode(clientKeys_.publicKey), "allowed-ips", "10.232.0.1/32"});
    peer_->mustRun({"ip", "addr", "add", "10.232.0.2/24", "dev", wg_});
    peer_->mustRun({"ip", "link", "set", wg_, "up"});
  }

  // Writes the key=value settings the engine starts with. Lines after public_key belong to that
  // peer, so `extra` goes in before it, where device settings such as listen_port are valid. Keys
  // are in hex here, unlike the base64 that startPeer() gives to wg.
  std::string settings(const std::string& extra = "") const {
    return "private_key=" + halcyra::lowerHex(clientKeys_.privateKey) + "\n" + extra +
           "replace_peers=true\n"
           "public_key=" +
           halcyra::lowerHex(peerKeys_.publicKey) +
           "\n"
           "endpoint=" +
           std::string(peerLanAddress) + ":" + std::to_string(peerPort) +
           "\n"
           "allowed_ip=10.232.0.2/32\n";
  }

  // Interface indexes belong to a network namespace, so the name is looked up inside the client's.
  // A name that does not exist gives 0.
  uint32_t indexOf(const std::string& name) {
    return static_cast<uint32_t>(inClient([&] { return static_cast<int32_t>(if_nametoindex(name.c_str())); }));
  }

  // Engine calls that open sockets run inside the client namespace.
  int32_t inClient(const std::function<int32_t()>& call) { return client_->inside(call); }

  // Notes a running handle for TearDown() and passes the result through, so a start can be wrapped
  // without hiding its failure code.
  int32_t started(int32_t handle) {
    if (handle > 0) handles_.push_back(handle);
    return handle;
  }

  // Takes the handle off the list too, so TearDown() does not stop it again.
  void stop(int32_t handle) {
    zqTunnelStop(handle);
    std::erase(handles_, handle);
  }

  // One echo within `seconds`, asked for every 0.2 s. The long default only ends a test
  // whose tunnel never carries; a short one shows that nothing gets through.
  bool ping(int seconds = 60) {
    // With a deadline set, ping keeps sending until one reply arrives, so packets lost while the
    // tunnel is still making its handshake do not fail the call.
    return client_->run({"ping", "-n", "-q", "-c", "1", "-i", "0.2", "-w", std::to_string(seconds),
                         peerTunnelAddress}) == 0;
  }

  // The port wireguard-go last heard this client from.
  std::string peerSeesClientAt() {
    std::string output;
    peer_->run({"wg", "show", wg_, "endpoints"}, &output);
    const auto tab = output.find('\t');
    return tab == std::string::npos ? "" : output.substr(tab + 1, output.find('\n') - tab - 1);
  }

  std::unique_ptr<NetworkNamespace> client_;
  std::unique_ptr<NetworkNamespace> peer_;
  KeyPair clientKeys_;
  KeyPair peerKeys_;
  std::string lan_;
  std::string wg_;
  std::string tun_;
  std::string keyFile_;
  // -1 until SetUp() has opened the device, so that TearDown() after a skip closes nothing.
  int tunFd_ = -1;
  std::vector<int32_t> handles_;
};

TEST_F(TunnelEngineTunnelTest, AUdpTunnelCarriesPingsAndReportsRisingStatistics) {
  // Taken after SetUp(), so the difference at the end counts only what the engine opened and kept.
  const auto descriptorsBefore = openDescriptors();
  const std::string text = settings();
  const int32_t handle = started(inClient([&] { return zqTunnelStart(text.c_str(), tunFd_); }));
  ASSERT_GT(handle, 0);

  auto before = publicStats(handle);
  ASSERT_TRUE(before);
  // Before any traffic the counters are zero and the state is already "udp". The text comes from
  // the parsed object, whose keys are sorted, so it says nothing about the order the engine wrote
  // them in.
  EXPECT_EQ(before->dump(), R"({"lastHandshake":0,"receivedBytes":0,"sentBytes":0,"transportState":"udp"})");

  ASSERT_TRUE(ping());
  auto after = publicStats(handle);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["transportState"], "udp");
  EXPECT_GT((*after)["receivedBytes"].get<std::int64_t>(), 0);
  EXPECT_GT((*after)["sentBytes"].get<std::int64_t>(), 0);
  // lastHandshake is a Unix time in seconds, not an age; 30 s leaves room for a slow ping.
  EXPECT_NEAR((*after)["lastHandshake"].get<std::int64_t>(), std::time(nullptr), 30);
  // rfind with position 0 matches only at the start, so this checks a prefix: the client's LAN
  // address with whatever port it got.
  EXPECT_EQ(peerSeesClientAt().rfind("10.231.0.1:", 0), 0u) << peerSeesClientAt();

  stop(handle);
  EXPECT_FALSE(publicStats(handle));
  // The caller's descriptor survives the stop, and still names its TUN device; the
  // engine's duplicate is gone.
  ifreq request{};
  ASSERT_EQ(::ioctl(tunFd_, TUNGETIFF, &request), 0);
  EXPECT_EQ(std::string(request.ifr_name), tun_);
  EXPECT_NE(::fcntl(tunFd_, F_GETFL) & O_NONBLOCK, 0) << "the duplicate shares the caller's file status flags";
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  // With the tunnel stopped, nothing answers on the tunnel address, so the earlier ping did go
  // through the engine.
  EXPECT_FALSE(ping(1));
}

TEST_F(TunnelEngineTunnelTest, OneTunnelAtATimeAndHandlesAreNeverReused) {
  const std::string text = settings();
  const int32_t first = started(inClient([&] { return zqTunnelStart(text.c_str(), tunFd_); }));
  ASSERT_GT(first, 0);

  // While it runs, every start is busy; argument checks still come first.
  const std::uint8_t key[32] = {};
  // An empty object is no usable configuration, yet the start below gives -2: the busy check comes
  // before the document is read.
  const std::string configuration = "{}";
  EXPECT_EQ(inClient([&] { return zqTunnelStart(text.c_str(), tunFd_); }), -2);
  const uint32_t lan = static_cast<uint32_t>(inClient([&] { return static_cast<int32_t>(if_nametoindex(lan_.c_str())); }));
  EXPECT_EQ(inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, peerLanAddress, peerPort, lan); }), -2);
  // The address is on none of the client's networks. It gives -1 even though a tunnel is running,
  // because the LAN transport is made before the engine looks for a free place.
  EXPECT_EQ(inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, "10.9.9.9", peerPort, lan); }), -1);
  EXPECT_EQ(zqBootstrapStart(configuration.c_str(), key, 32), -2);
  // 32768 bytes is the longest configuration that is measured as valid, so it gets as far as the
  // busy answer; one byte more is refused as an argument. The key length works the same way, 32
  // against 31.
  EXPECT_EQ(zqBootstrapStart(std::string(32768, ' ').c_str(), key, 32), -2);
  EXPECT_EQ(zqBootstrapStart(std::string(32769, ' ').c_str(), key, 32), -1);
  EXPECT_EQ(zqBootstrapStart(configuration.c_str(), key, 31), -1);
  EXPECT_EQ(zqTunnelStart(nullptr, tunFd_), -1);
  // A bootstrap stop or request does not touch a tunnel's handle.
  zqBootstrapStop(first);
  Text reply(zqBootstrapRequest(first, "/api/onboarding/health", nullptr, 0));
  EXPECT_STREQ(reply.value, R"({"status":0,"error":"setup_stopped"})");
  EXPECT_TRUE(publicStats(first));

  stop(first);
  // Failed starts take no handle.
  EXPECT_EQ(inClient([&] { return zqTunnelStart("private_key=zz\n", tunFd_); }), -5);
  const int32_t second = started(inClient([&] { return zqTunnelStart(text.c_str(), tunFd_); }));
  // The starts in between, refused with -2, -1 and -5, took no number, so the next tunnel gets
  // exactly the following one.
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(ping());
}

// Covers the two ways to fail after the arguments have passed: settings the device refuses give
// -5, and a device that cannot come up gives -6. In both cases the descriptor count must return to
// its old value, so the engine has to close its duplicate of the TUN descriptor on each failure
// path.
TEST_F(TunnelEngineTunnelTest, RefusedSettingsAndAFailedUpLeaveNothingBehind) {
  const auto descriptorsBefore = openDescriptors();
  // One fault each: text that is not hex, a public key of one byte, a port above 65535 and an
  // unknown name.
  for (const char* refused : {"private_key=zz\n", "public_key=00\n", "listen_port=70000\n", "no_such_key=1\n"}) {
    EXPECT_EQ(inClient([&] { return zqTunnelStart(refused, tunFd_); }), -5) << refused;
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);

  // The LAN transport opens on port 0 only, so a listen port keeps the device from coming up.
  const uint32_t lan = static_cast<uint32_t>(inClient([&] { return static_cast<int32_t>(if_nametoindex(lan_.c_str())); }));
  const std::string withPort = settings("listen_port=40000\n");
  EXPECT_EQ(inClient([&] { return zqTunnelStartLocal(withPort.c_str(), tunFd_, peerLanAddress, peerPort, lan); }), -6);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  EXPECT_FALSE(ping(1));
}

TEST_F(TunnelEngineTunnelTest, BumpingTheSocketsOfAUdpTunnelKeepsItCarrying) {
  const std::string text = settings();
  const int32_t handle = started(inClient([&] { return zqTunnelStart(text.c_str(), tunFd_); }));
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(ping());
  // Read before the bump and compared straight after it, with no ping between, so only traffic
  // caused by the bump itself can raise it.
  const auto sent = (*publicStats(handle))["sentBytes"].get<std::int64_t>();
  inClient([&] {
    zqTunnelBumpSockets(handle);
    return 0;
  });
  // The keepalive that follows a rebind goes out at once.
  EXPECT_GT((*publicStats(handle))["sentBytes"].get<std::int64_t>(), sent);
  EXPECT_TRUE(ping());
}

TEST_F(TunnelEngineTunnelTest, ALanTunnelIsReadyCarriesBareWireGuardAndMovesToANewPortWhenBumped) {
  // The LAN is named to the engine by its index, which has to be the one from the client's
  // namespace.
  const uint32_t lan = static_cast<uint32_t>(inClient([&] { return static_cast<int32_t>(if_nametoindex(lan_.c_str())); }));
  const std::string text = settings();
  const int32_t handle =
      started(inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, peerLanAddress, peerPort, lan); }));
  ASSERT_GT(handle, 0);

  // wireguard-go speaks only bare WireGuard datagrams: a ping through it proves the framing.
  ASSERT_TRUE(ping());
  EXPECT_EQ((*publicStats(handle))["transportState"], "local-udp-ready");
  const std::string before = peerSeesClientAt();
  EXPECT_EQ(before.rfind("10.231.0.1:", 0), 0u) << before;
  EXPECT_GT((*publicStats(handle))["receivedBytes"].get<std::int64_t>(), 0);

  inClient([&] {
    zqTunnelBumpSockets(handle);
    return 0;
  });
  // The peer learns the client's new port only from a packet that arrives from it, so the ping has
  // to come before the endpoint is read again.
  ASSERT_TRUE(ping());
  EXPECT_EQ((*publicStats(handle))["transportState"], "local-udp-ready");
  const std::string after = peerSeesClientAt();
  EXPECT_EQ(after.rfind("10.231.0.1:", 0), 0u) << after;
  EXPECT_NE(after, before) << "a rebind dials from a new source port";

  stop(handle);
  EXPECT_FALSE(publicStats(handle));
}

// Each refusal has its own cause: a veth interface with a matching address, an allowed interface
// with an address from the other network, and an IPv6 address on a LAN set up with IPv4. All are
// caught as arguments, before a tunnel exists.
TEST_F(TunnelEngineTunnelTest, ALanTunnelNeedsAPhysicalInterfaceAndAnAddressOnItsNetwork) {
  const std::string virtualLan = join("veth", "10.233.0");
  const std::string text = settings();
  EXPECT_EQ(inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, "10.233.0.2", peerPort, indexOf(virtualLan)); }),
            -1);
  EXPECT_EQ(inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, "10.233.0.2", peerPort, indexOf(lan_)); }),
            -1);
  EXPECT_EQ(inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, "fd00::2", peerPort, indexOf(lan_)); }), -1);
}

// Linux names Ethernet "eth..." and Wi-Fi "wl..." too; a LAN tunnel runs over either.
TEST_F(TunnelEngineTunnelTest, ALanTunnelStartsOnAnEthOrAWlInterface) {
  const std::string text = settings();
  // Both rounds share one TUN device, and only one tunnel may run at a time, so each round stops
  // its tunnel before the next one starts.
  for (const auto& [name, network] : {std::pair{"eth1", "10.235.0"}, std::pair{"wl0", "10.236.0"}}) {
    SCOPED_TRACE(name);
    engine::testing::joinLanAs(*client_, *peer_, name, network);
    const std::string peerAddress = std::string(network) + ".2";
    // Outside the lambda: clang 14 cannot capture a structured binding.
    const auto lanIndex = indexOf(name);
    const int32_t handle = started(
        inClient([&] { return zqTunnelStartLocal(text.c_str(), tunFd_, peerAddress.c_str(), peerPort, lanIndex); }));
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(ping());
    EXPECT_EQ((*publicStats(handle))["transportState"], "local-udp-ready");
    EXPECT_EQ(peerSeesClientAt().rfind(std::string(network) + ".1:", 0), 0u) << peerSeesClientAt();
    stop(handle);
  }
}

TEST_F(TunnelEngineTunnelTest, AProcessMayExitWithATunnelStillRunning) {
  // The fast style forks without running the program anew, so the child inherits the namespaces
  // and the TUN descriptor that SetUp() made.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string text = settings();
  // The child exits with the tunnel still running and the ping traffic behind it. A crash or an
  // abort during that exit would change the exit code, and code 1 means that the tunnel never
  // started.
  EXPECT_EXIT(
      {
        const int32_t handle = inClient([&] { return zqTunnelStart(text.c_str(), tunFd_); });
        ping(3);
        std::exit(handle > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
