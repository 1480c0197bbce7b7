#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/Hex.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/testing/GoPeerTunnel.h"
#include "host/testing/PingGap.h"

namespace engine::wireguard {
namespace {

using testing::GoPeerTunnel;
using namespace std::chrono_literals;

class DeviceInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "wireguard-go is missing";
  }
};

std::int64_t number(const std::map<std::string, std::vector<std::string>>& state, const std::string& key) {
  auto found = state.find(key);
  return found == state.end() || found->second.empty() ? -1 : std::stoll(found->second.front());
}

TEST_F(DeviceInteropTest, WeInitiateThenPingAndTcpFlowBothWays) {
  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  EXPECT_TRUE(tunnel.pingFromOurs());
  EXPECT_TRUE(tunnel.pingFromTheirs());
  EXPECT_TRUE(tunnel.echoFromTheirsToOurs(4 << 20));
  EXPECT_TRUE(tunnel.echoFromOursToTheirs(4 << 20));
  // wireguard-go reports a handshake too.
  auto handshakes = tunnel.theirShow("latest-handshakes");
  EXPECT_EQ(handshakes.find("\t0\n"), std::string::npos) << handshakes;
}

// Our TUN with checksum and segmentation offloads: what the kernel hands over as
// super-packets reaches wireguard-go cut to size, and what comes back is coalesced.
TEST_F(DeviceInteropTest, WithTunOffloadsPingAndTcpFlowBothWays) {
  GoPeerTunnel::Options options;
  options.virtioHeaders = true;
  GoPeerTunnel tunnel(options);
  ASSERT_TRUE(tunnel.start());
  EXPECT_TRUE(tunnel.pingFromOurs());
  EXPECT_TRUE(tunnel.pingFromTheirs());
  EXPECT_TRUE(tunnel.echoFromTheirsToOurs(16 << 20));
  EXPECT_TRUE(tunnel.echoFromOursToTheirs(16 << 20));
}

TEST_F(DeviceInteropTest, TheyInitiateOverIpv6AndTheGetTextReportsTheSession) {
  GoPeerTunnel::Options options;
  options.ipv6Outer = true;
  GoPeerTunnel tunnel(options);
  ASSERT_TRUE(tunnel.start());
  EXPECT_TRUE(tunnel.pingFromTheirs());
  EXPECT_TRUE(tunnel.pingFromOurs());

  auto state = tunnel.ourState();
  EXPECT_EQ(state["private_key"], std::vector<std::string>{halcyra::lowerHex(tunnel.ourKey.span())});
  EXPECT_EQ(state["listen_port"], std::vector<std::string>{"51820"});
  EXPECT_EQ(state["public_key"], std::vector<std::string>{tunnel.theirPublicHex()});
  EXPECT_EQ(state["preshared_key"], std::vector<std::string>{std::string(64, '0')});
  EXPECT_EQ(state["protocol_version"], std::vector<std::string>{"1"});
  EXPECT_EQ(state["endpoint"], std::vector<std::string>{"[fd00:150::2]:51821"});
  EXPECT_EQ(state["allowed_ip"], std::vector<std::string>{"10.150.0.2/32"});
  EXPECT_EQ(state["persistent_keepalive_interval"], std::vector<std::string>{"0"});
  EXPECT_EQ(state["errno"], std::vector<std::string>{"0"});
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GE(number(state, "last_handshake_time_sec"), now.count() - 30);
  EXPECT_LE(number(state, "last_handshake_time_sec"), now.count() + 1);
  EXPECT_GT(number(state, "rx_bytes"), 6 * 84);  // at least six pings
  EXPECT_GT(number(state, "tx_bytes"), 6 * 84);
  auto text = tunnel.device->ipcGet();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\nerrno=0\n"));

  auto stats = tunnel.device->statistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(static_cast<std::int64_t>(stats[0].rxBytes), number(state, "rx_bytes"));
  EXPECT_TRUE(stats[0].lastHandshake);
}

TEST_F(DeviceInteropTest, FollowsARoamingPeerAndSurvivesABindUpdate) {
  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.pingFromOurs());
  ASSERT_TRUE(tunnel.wg({"set", tunnel.goName, "listen-port", "51822"}));
  EXPECT_TRUE(tunnel.pingFromTheirs());
  EXPECT_EQ(tunnel.ourState()["endpoint"], std::vector<std::string>{"172.31.150.2:51822"});
  EXPECT_TRUE(tunnel.pingFromOurs());

  // New sockets on the same port (made in the namespace, as a caller there would);
  // the session carries on and the keepalive reaches the peer.
  auto rxBefore = std::stoll(tunnel.theirShow("transfer").substr(tunnel.theirShow("transfer").find('\t') + 1));
  ASSERT_EQ(tunnel.insideOurs([&] { return tunnel.device->bindUpdate() ? 0 : 1; }), 0);
  tunnel.device->sendKeepalivesToPeersWithCurrentKeypair();
  EXPECT_TRUE(engine::testing::eventually([&] {
    const auto transfer = tunnel.theirShow("transfer");
    return std::stoll(transfer.substr(transfer.find('\t') + 1)) >=
           rxBefore + static_cast<long long>(message::transportMinSize);
  }));
  EXPECT_EQ(tunnel.ourState()["listen_port"], std::vector<std::string>{"51820"});
  EXPECT_TRUE(tunnel.pingFromOurs());
}

// Our outer interface, as `ip -o addr` names it.
std::string ourOuterLink(const GoPeerTunnel& tunnel) {
  std::string out;
  tunnel.ours.run({"ip", "-o", "-4", "addr", "show", "to", tunnel.ourOuterAddress() + "/32"}, &out);
  const auto begin = out.find(": ");
  if (begin == std::string::npos) return {};
  return out.substr(begin + 2, out.find(' ', begin + 2) - begin - 2);
}

// A renewal gives the device another address on the same link: what left from the old
// source fails at once and goes again from the routing table's choice, and the peer
// follows the new address as soon as an authenticated packet comes from it.
TEST_F(DeviceInteropTest, AnAddressMovedOnTheSameLinkInterruptsPingsForLessThanASecond) {
  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.pingFromOurs());
  ASSERT_TRUE(tunnel.pingFromTheirs());  // our endpoint now remembers its source
  const auto link = ourOuterLink(tunnel);
  ASSERT_FALSE(link.empty());
  const auto gap = engine::testing::longestPingGap(
      tunnel.ours, "10.150.0.2",
      [&] {
        tunnel.ours.mustRun({"ip", "addr", "del", tunnel.ourOuterAddress() + "/24", "dev", link});
        tunnel.ours.mustRun({"ip", "addr", "add", "172.31.150.3/24", "dev", link});
      },
      4s);
  ASSERT_TRUE(gap);
  std::printf("address moved on the same link: longest gap between replies %.2f s\n", gap->count());
  EXPECT_LT(gap->count(), 1.0);
  EXPECT_NE(tunnel.theirShow("endpoints").find("172.31.150.3:51820"), std::string::npos)
      << tunnel.theirShow("endpoints");
}

// Bytes sent are what the kernel took: with every send refused (the firewall's drop
// makes sendmmsg fail), pings and keepalives add nothing.
TEST_F(DeviceInteropTest, SentBytesStayStillWhileEverySendFails) {
  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.pingFromOurs());
  tunnel.ours.mustRun({"nft", "add", "table", "ip", "refuse"});
  tunnel.ours.mustRun({"nft", "add", "chain", "ip", "refuse", "out", "{ type filter hook output priority 0 ; }"});
  tunnel.ours.mustRun({"nft", "add", "rule", "ip", "refuse", "out", "udp", "dport", "51821", "drop"});
  const auto before = number(tunnel.ourState(), "tx_bytes");
  EXPECT_FALSE(tunnel.pingFromOurs(10, 3));
  tunnel.device->sendKeepalivesToPeersWithCurrentKeypair();
  const auto refused = number(tunnel.ourState(), "tx_bytes");
  tunnel.ours.mustRun({"nft", "delete", "table", "ip", "refuse"});
  EXPECT_EQ(refused, before);

  ASSERT_TRUE(tunnel.pingFromOurs());
  EXPECT_GE(number(tunnel.ourState(), "tx_bytes"), refused + 3 * static_cast<std::int64_t>(message::transportMinSize));
}

// Keeps a copy of the last transport message the device receives, and tells when the
// device has handled every datagram that came from a port other than the peer's.
class WatchingBind final : public Bind {
 public:
  WatchingBind(std::shared_ptr<Bind> inner, std::uint16_t peerPort) : inner_(std::move(inner)), peerPort_(peerPort) {}
  Result<BindOpening> open(std::uint16_t port) override {
    auto opened = inner_->open(port);
    if (!opened) return opened;
    for (auto& receive : opened->receivers) {
      Strays& strays = receivers_.emplace_back();
      receive = [this, &strays, next = std::move(receive)](std::span<const std::span<std::uint8_t>> packets,
                                                           std::span<std::size_t> sizes,
                                                           std::span<Endpoint> endpoints) -> Result<std::size_t> {
        {
          // A receiving thread asks again only once it has handled what it got last.
          std::lock_guard lock(mutex_);
          strays.handled = strays.returned;
          changed_.notify_all();
        }
        auto count = next(packets, sizes, endpoints);
        if (count) {
          std::lock_guard lock(mutex_);
          for (std::size_t i = 0; i < *count; ++i) {
            if (sizes[i] > message::transportMinSize && packets[i][0] == 4) {
              last_.assign(packets[i].begin(), packets[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
            }
            if (endpoints[i].port() != peerPort_) ++strays.returned;
          }
        }
        return count;
      };
    }
    return opened;
  }
  Status close() override { return inner_->close(); }
  Status setMark(std::uint32_t mark) override { return inner_->setMark(mark); }
  Status send(std::span<const std::span<const std::uint8_t>> packets, const Endpoint& endpoint) override {
    return inner_->send(packets, endpoint);
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override { return inner_->parseEndpoint(text); }
  std::size_t batchSize() const override { return inner_->batchSize(); }

  std::vector<std::uint8_t> lastTransport() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // The limit only ends a test whose datagrams never arrive.
  bool waitUntilStraysHandled(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      std::size_t handled = 0;
      for (const auto& strays : receivers_) handled += strays.handled;
      return handled >= count;
    });
  }

 private:
  struct Strays {
    std::size_t returned = 0;
    std::size_t handled = 0;
  };
  std::shared_ptr<Bind> inner_;
  const std::uint16_t peerPort_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> last_;
  std::deque<Strays> receivers_;  // one per receiving thread, never moved
};

TEST_F(DeviceInteropTest, ReplayedAndTamperedDatagramsAreDroppedWithoutSteeringThePeer) {
  std::shared_ptr<WatchingBind> watcher;
  GoPeerTunnel::Options options;
  options.wrapBind = [&](std::shared_ptr<Bind> inner) {
    watcher = std::make_shared<WatchingBind>(std::move(inner), 51821);
    return watcher;
  };
  GoPeerTunnel tunnel(options);
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.pingFromTheirs());
  auto captured = watcher->lastTransport();
  ASSERT_FALSE(captured.empty());
  auto before = tunnel.ourState();

  // From another port of the peer's host: a replay and a tampered copy.
  auto tampered = captured;
  tampered[20] ^= 0x40;
  int sent = tunnel.insideTheirs([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(51820);
    inet_pton(AF_INET, "172.31.150.1", &to.sin_addr);
    int ok = 0;
    for (const auto* datagram : {&captured, &tampered, &captured}) {
      if (::sendto(fd, datagram->data(), datagram->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) ok = 1;
    }
    ::close(fd);
    return ok;
  });
  ASSERT_EQ(sent, 0);
  ASSERT_TRUE(watcher->waitUntilStraysHandled(3));
  auto after = tunnel.ourState();
  EXPECT_EQ(after["endpoint"], before["endpoint"]);
  EXPECT_EQ(after["rx_bytes"], before["rx_bytes"]);
  EXPECT_TRUE(tunnel.pingFromOurs());
}

TEST_F(DeviceInteropTest, ALoadedResponderMakesThePeerComeBackWithACookie) {
  GoPeerTunnel::Options options;
  options.device.underLoadHandshakesPerSecond = 0;  // every handshake counts as load
  GoPeerTunnel tunnel(options);
  ASSERT_TRUE(tunnel.start());
  // wireguard-go repeats its initiation after 5 s, then with the cookie's mac2.
  EXPECT_TRUE(tunnel.pingFromTheirs(1));
  EXPECT_TRUE(tunnel.pingFromOurs());
}

TEST_F(DeviceInteropTest, SessionsRenewedByEitherSideCarryTraffic) {
  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.pingFromOurs());
  auto first = tunnel.ourState()["last_handshake_time_nsec"];

  // The peer forgets its session and starts a new one: we rotate to it as responder.
  ASSERT_TRUE(tunnel.wg({"set", tunnel.goName, "peer", tunnel.ourPublicBase64(), "remove"}));
  ASSERT_TRUE(tunnel.wg({"set", tunnel.goName, "peer", tunnel.ourPublicBase64(), "allowed-ips", "10.150.0.1/32",
                         "endpoint", "172.31.150.1:51820"}));
  EXPECT_TRUE(tunnel.pingFromTheirs());
  auto second = tunnel.ourState()["last_handshake_time_nsec"];
  EXPECT_NE(first, second);

  // We forget ours and start again as initiator: the peer rotates.
  ASSERT_TRUE(tunnel.device->ipcSet("public_key=" + tunnel.theirPublicHex() + "\nremove=true\n"));
  EXPECT_TRUE(tunnel.ourState()["public_key"].empty());
  ASSERT_TRUE(tunnel.device->ipcSet("public_key=" + tunnel.theirPublicHex() + "\nendpoint=172.31.150.2:51821\n" +
                                    "allowed_ip=10.150.0.2/32\n"));
  EXPECT_TRUE(tunnel.pingFromOurs());
  EXPECT_TRUE(tunnel.pingFromTheirs());
  EXPECT_NE(tunnel.ourState()["last_handshake_time_sec"], std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace engine::wireguard
