/*
 * Runs the LAN bind against real interfaces in two network namespaces, one acting as the client
 * and one as the peer. The fixture builds the links, and its helpers enter the client namespace to
 * look up indexes, create binds and open them. Tests then exchange datagrams with a plain UDP
 * socket on the peer side and watch the bind's state word. Since opening starts a dial that may
 * still be running, tests that need its outcome wait through settled() first. Where namespaces are
 * unavailable, the tests are skipped.
 */
#include "host/internal/traversal/LocalBind.h"

#include <array>
#include <future>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/internal/traversal/testing/LanLink.h"
#include "host/internal/traversal/testing/WireGuardMessages.h"
#include "host/testing/Netns.h"

namespace engine::traversal {
namespace {

using engine::testing::NetworkNamespace;
using testing::wireGuardMessage;

constexpr std::uint16_t peerPort = 51820;

// A LAN seen from the client namespace: "en..." on 10.231.0.0/24 (also carrying a public
// network), a "wl..." interface on 10.233.0.0/24, a down "en..." on 10.234.0.0/24, an
// "eth..." on 10.235.0.0/24 and a "veth..." on 10.236.0.0/24, each joined to the peer
// namespace.
class LocalBindTest : public ::testing::Test {
 protected:
  // A skip returns from here before anything is created, leaving the namespaces null and the
  // socket list empty, which TearDown can handle.
  void SetUp() override {
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    client_ = std::make_unique<NetworkNamespace>("lbc");
    peer_ = std::make_unique<NetworkNamespace>("lbp");
    lan_ = join("en", "10.231.0", true);
    client_->mustRun({"ip", "addr", "add", "11.0.0.1/24", "dev", lan_});
    wireless_ = join("wl", "10.233.0", true);
    down_ = join("en", "10.234.0", false);
    ethernet_ = join("eth", "10.235.0", true);
    virtual_ = join("veth", "10.236.0", true);
  }

  std::string join(const std::string& label, const std::string& network, bool up = true) {
    return engine::testing::joinLan(*client_, *peer_, label, network, up);
  }

  // Interface indexes belong to a namespace, so the lookup has to run inside the client's. An
  // unknown name gives 0.
  std::uint32_t indexOf(const std::string& interface) {
    return static_cast<std::uint32_t>(client_->inside([&] { return static_cast<int>(if_nametoindex(interface.c_str())); }));
  }

  // Returns null for a refusal. It runs in the client namespace because newLocalBind inspects the
  // interfaces visible to the calling thread.
  std::shared_ptr<IntroductionBind> create(const std::string& address, std::uint16_t port, std::uint32_t index) {
    std::shared_ptr<IntroductionBind> bind;
    client_->inside([&] {
      auto built = newLocalBind(address, port, index);
      if (built) bind = built.value();
      return 0;
    });
    return bind;
  }

  // Opens inside the client namespace, where the LAN interfaces exist. The optional lets the
  // lambda build the result and hand it out.
  wireguard::Result<wireguard::BindOpening> open(IntroductionBind& bind, std::uint16_t port = 0) {
    std::optional<wireguard::Result<wireguard::BindOpening>> opened;
    client_->inside([&] {
      opened.emplace(bind.open(port));
      return 0;
    });
    return std::move(*opened);
  }

  // A UDP socket of the peer on 10.231.0.2.
  int peerSocket() {
    // A socket stays in the namespace where it was created, so the tests can use this descriptor
    // from outside afterwards.
    const int sock = peer_->inside([] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(peerPort);
      inet_pton(AF_INET, "10.231.0.2", &address.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    EXPECT_GE(sock, 0);
    // Kept for TearDown, so tests do not close it themselves.
    sockets_.push_back(sock);
    return sock;
  }

  void TearDown() override {
    for (int sock : sockets_) ::close(sock);
  }

  std::unique_ptr<NetworkNamespace> client_;
  std::unique_ptr<NetworkNamespace> peer_;
  std::string lan_;
  std::string wireless_;
  std::string down_;
  std::string ethernet_;
  std::string virtual_;
  std::vector<int> sockets_;
};

// The next datagram; nothing when none comes within a limit that only ends a test
// that would otherwise hang.
std::optional<halcyra::Bytes> receiveFrom(int sock, sockaddr_in* from = nullptr) {
  pollfd ready{sock, POLLIN, 0};
  if (::poll(&ready, 1, 60000) != 1) return std::nullopt;
  std::array<std::uint8_t, 4096> buffer;
  socklen_t length = sizeof(sockaddr_in);
  // recvfrom takes the address and its length as a pair, so both are null when the caller does not
  // ask for the sender.
  const ssize_t n = ::recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from),
                               from ? &length : nullptr);
  if (n < 0) return std::nullopt;
  return halcyra::Bytes(buffer.begin(), buffer.begin() + n);
}

// The word once the dial that an open started has finished.
std::string settled(const IntroductionBind& bind) {
  // Polls for at most about 5 seconds, 500 rounds of 10 ms. On a timeout the unfinished word is
  // returned, and the caller's comparison then shows it.
  for (int i = 0; i < 500 && bind.publicState() == "establishing-local-path"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return bind.publicState();
}

wireguard::Status sendOne(IntroductionBind& bind, const halcyra::Bytes& packet) {
  // Wraps the packet as a batch of one without copying it. The default endpoint will do, since the
  // socket is already connected to its peer.
  const std::span<const std::uint8_t> one(packet);
  return bind.send(std::span(&one, 1), wireguard::Endpoint());
}

TEST_F(LocalBindTest, BuildsOnlyForAPrivateAddressOnTheNetworkOfAnUpPhysicalInterface) {
  const std::uint32_t lan = indexOf(lan_);
  // With index 0 the rows using `lan` would be refused for the wrong reason.
  ASSERT_NE(lan, 0u);
  // The refused rows mostly change one thing in a row that builds. The row with a NUL gives its
  // length, 12, explicitly: 10 address characters, the NUL and "x". Without the length the string
  // would end at the NUL and become a valid address.
  struct Case {
    std::string address;
    std::uint16_t port;
    std::uint32_t index;
    bool builds;
    const char* why;
  } cases[] = {
      {"10.231.0.2", peerPort, lan, true, "private, on the interface's network"},
      {"10.231.0.200", 1, lan, true, "any host of that network, any non-zero port"},
      {"10.231.0.2", 0, lan, false, "port 0"},
      {"10.231.0.2", peerPort, 0, false, "index 0"},
      {"10.231.0.2", peerPort, 999999, false, "no such interface"},
      {"10.232.0.2", peerPort, lan, false, "off the interface's networks"},
      {"11.0.0.2", peerPort, lan, false, "on the interface's network but public"},
      {"10.233.0.2", peerPort, indexOf(wireless_), true, "a Wi-Fi name is physical"},
      {"10.235.0.2", peerPort, indexOf(ethernet_), true, "an eth name is physical"},
      {"10.236.0.2", peerPort, indexOf(virtual_), false, "a veth name is not physical"},
      {"10.234.0.2", peerPort, indexOf(down_), false, "interface down"},
      {"10.231.0.2", peerPort, indexOf("lo"), false, "loopback"},
      {"fd00::2", peerPort, lan, false, "IPv6"},
      {"::ffff:10.231.0.2", peerPort, lan, false, "IPv4-mapped IPv6"},
      {"010.231.0.2", peerPort, lan, false, "leading zero"},
      {"10.231.0.2:51820", peerPort, lan, false, "address with port"},
      {"10.231.0.2 ", peerPort, lan, false, "trailing space"},
      {std::string("10.231.0.2\0x", 12), peerPort, lan, false, "hidden bytes after a NUL"},
      {"", peerPort, lan, false, "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.address, c.port, c.index) != nullptr, c.builds) << c.why;
  }
}

TEST_F(LocalBindTest, SendsAndReceivesBareWireGuardMessagesOverTheInterface) {
  const int peer = peerSocket();
  auto bind = create("10.231.0.2", peerPort, indexOf(lan_));
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->publicState(), "stopped");
  auto opened = open(*bind);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->port, 0);
  ASSERT_EQ(opened->receivers.size(), 1u);
  EXPECT_EQ(bind->batchSize(), 1u);
  // Waits for the dial, so that the messages below have a connection to leave on.
  EXPECT_EQ(settled(*bind), "local-udp-ready");

  // Outgoing: each message must pass the frame rule and leaves without the frame magic.
  EXPECT_FALSE(sendOne(*bind, wireGuardMessage(4, 31)));
  // One byte over the 148 that a type 1 message has elsewhere in these tests, just as the 31 above
  // is one short of the 32 accepted next.
  EXPECT_FALSE(sendOne(*bind, wireGuardMessage(1, 149)));
  ASSERT_TRUE(sendOne(*bind, wireGuardMessage(4, 32)));
  // Filled with the sender's address and port. The replies below go there, because the client's
  // local port is not fixed by the test.
  sockaddr_in client{};
  auto first = receiveFrom(peer, &client);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, wireGuardMessage(4, 32));
  EXPECT_EQ(client.sin_addr.s_addr, inet_addr("10.231.0.1"));

  // Incoming: what is no WireGuard message, or does not fit the caller's buffer, is skipped.
  halcyra::Bytes framed = {'Z', 'Q', 'W', 0x01};
  const auto initiation = wireGuardMessage(1, 148);
  // A message already carrying the magic is not a bare message on the LAN, so it must be skipped
  // like other malformed data.
  framed.insert(framed.end(), initiation.begin(), initiation.end());
  // Three malformed datagrams come first, then a valid one of 148 bytes, too long for the 100-byte
  // buffer, and last one of 92 bytes that fits.
  for (const auto& datagram :
       {halcyra::Bytes{1, 2, 3}, wireGuardMessage(5, 148), framed, wireGuardMessage(1, 148), wireGuardMessage(2, 92)}) {
    ASSERT_EQ(::sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client),
              static_cast<ssize_t>(datagram.size()));
  }
  std::array<std::uint8_t, 100> buffer;
  std::span<std::uint8_t> packets[1] = {buffer};
  std::size_t sizes[1] = {};
  wireguard::Endpoint endpoints[1];
  // A single call has to pass over four datagrams and return the fifth, without reporting an error
  // for those it drops.
  auto received = opened->receivers[0](packets, sizes, endpoints);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, 1u);
  EXPECT_EQ(halcyra::Bytes(buffer.begin(), buffer.begin() + sizes[0]), wireGuardMessage(2, 92));
  // The bind reports a fixed placeholder endpoint, not the peer's LAN address.
  EXPECT_EQ(endpoints[0].dstToString(), "198.18.0.1:1");

  bind->close();
  EXPECT_EQ(bind->publicState(), "stopped");
}

TEST_F(LocalBindTest, ClosingEndsABlockedReceiveAndEveryOpenDialsAnew) {
  const int peer = peerSocket();
  auto bind = create("10.231.0.2", peerPort, indexOf(lan_));
  ASSERT_TRUE(bind);
  auto opened = open(*bind);
  ASSERT_TRUE(opened);
  // The refused second open must leave the first one working, as the receive below still relies on
  // it.
  EXPECT_EQ(open(*bind).error().code(), wireguard::ErrorCode::bindAlreadyOpen);

  // Nothing has been sent to the client, so this receive blocks on its own thread until the bind
  // is closed.
  auto receiving = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 2048> buffer;
    std::span<std::uint8_t> packets[1] = {buffer};
    std::size_t sizes[1] = {};
    wireguard::Endpoint endpoints[1];
    return opened->receivers[0](packets, sizes, endpoints);
  });
  // Still waiting after 100 ms shows that the receive is blocked, so the close that follows has
  // something to end.
  EXPECT_EQ(receiving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(bind->close());
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(receiving.get().error().code(), wireguard::ErrorCode::closedConnection);
  EXPECT_EQ(sendOne(*bind, wireGuardMessage(4, 32)).error().code(), wireguard::ErrorCode::closedConnection);
  // Closing a bind that is already closed succeeds.
  EXPECT_TRUE(bind->close());

  // The earlier socket is gone for good, so sending again depends on a newly dialed one. The peer
  // socket stayed open throughout and receives from both.
  auto reopened = open(*bind);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(settled(*bind), "local-udp-ready");
  ASSERT_TRUE(sendOne(*bind, wireGuardMessage(4, 40)));
  sockaddr_in from{};
  auto datagram = receiveFrom(peer, &from);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->size(), 40u);
  bind->close();
}

TEST_F(LocalBindTest, AReadErrorOrAFailedDialIsReportedAsLocalUdpFailed) {
  // Nobody listens on the peer's port: the ICMP answer ends the connected socket's reads.
  auto bind = create("10.231.0.2", peerPort, indexOf(lan_));
  ASSERT_TRUE(bind);
  auto opened = open(*bind);
  ASSERT_TRUE(opened);
  ASSERT_EQ(settled(*bind), "local-udp-ready");
  // The send itself succeeds; the peer's refusal arrives later and surfaces in the receive below.
  ASSERT_TRUE(sendOne(*bind, wireGuardMessage(1, 148)));
  std::array<std::uint8_t, 2048> buffer;
  std::span<std::uint8_t> packets[1] = {buffer};
  std::size_t sizes[1] = {};
  wireguard::Endpoint endpoints[1];
  // The receiver gives the same code as after a close, so the state word is what tells a failure
  // from a stop.
  EXPECT_EQ(opened->receivers[0](packets, sizes, endpoints).error().code(), wireguard::ErrorCode::closedConnection);
  EXPECT_EQ(bind->publicState(), "local-udp-failed");
  bind->close();

  // The interface is gone by the next open: the dial fails and the bind stays open, failed.
  client_->mustRun({"ip", "link", "del", lan_});
  auto reopened = open(*bind);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(settled(*bind), "local-udp-failed");
  // With no connection the receiver returns at once instead of blocking.
  EXPECT_EQ(reopened->receivers[0](packets, sizes, endpoints).error().code(), wireguard::ErrorCode::closedConnection);
  EXPECT_TRUE(sendOne(*bind, wireGuardMessage(4, 32)));  // dropped: there is no connection to send on
  bind->close();
  EXPECT_EQ(bind->publicState(), "stopped");
}

TEST_F(LocalBindTest, PortsMarksAndEndpointsFollowTheTransportRules) {
  auto bind = create("10.231.0.2", peerPort, indexOf(lan_));
  ASSERT_TRUE(bind);
  // A fixed local port cannot be requested; the refusal leaves the bind stopped and not half open.
  EXPECT_FALSE(open(*bind, 51820));
  EXPECT_EQ(bind->publicState(), "stopped");
  EXPECT_TRUE(bind->setMark(0));
  EXPECT_FALSE(bind->setMark(1));
  // The text must be an address with a port, but its value is then dropped: IPv4 and IPv6 input
  // both give the placeholder endpoint.
  auto endpoint = bind->parseEndpoint("10.231.0.2:51820");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->dstToString(), "198.18.0.1:1");
  ASSERT_TRUE(bind->parseEndpoint("[fd00::1]:9"));
  EXPECT_EQ(bind->parseEndpoint("[fd00::1]:9")->dstToString(), "198.18.0.1:1");
  EXPECT_FALSE(bind->parseEndpoint("shop.example"));
  EXPECT_FALSE(bind->parseEndpoint("10.231.0.2"));
}

}  // namespace
}  // namespace engine::traversal
