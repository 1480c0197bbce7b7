#include "host/internal/wireguard/UdpBind.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/testing/CoreHarness.h"
#include "host/internal/wireguard/testing/MemoryTunnel.h"

namespace engine::wireguard {
namespace {

using testing::Bytes;

struct Received {
  std::string payload;
  Endpoint from;
};

// One receive call on its own thread, with the batch shape the device uses.
std::future<Result<Received>> receiveOnce(ReceiveFunc receive) {
  return std::async(std::launch::async, [receive = std::move(receive)]() -> Result<Received> {
    std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> packets(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(4);
    std::vector<Endpoint> endpoints(4);
    auto count = receive(packets, sizes, endpoints);
    if (!count) return count.error();
    return Received{std::string(storage[0].begin(), storage[0].begin() + static_cast<std::ptrdiff_t>(sizes[0])),
                    endpoints[0]};
  });
}

TEST(UdpBindTest, CarriesDatagramsOverIpv4AndIpv6Loopback) {
  auto a = newStandardUdpBind();
  auto b = newStandardUdpBind();
  auto openA = a->open(0);
  auto openB = b->open(0);
  ASSERT_TRUE(openA && openB);
  ASSERT_EQ(openB->receivers.size(), 2u);  // IPv4 and IPv6
  EXPECT_NE(openB->port, 0);

  struct Case {
    std::string host;
    std::size_t receiver;
    std::string expectedFrom;
  };
  for (const Case& c : {Case{"127.0.0.1", 0, "127.0.0.1:" + std::to_string(openA->port)},
                        Case{"[::1]", 1, "[::1]:" + std::to_string(openA->port)}}) {
    auto pending = receiveOnce(openB->receivers[c.receiver]);
    auto to = b->parseEndpoint(c.host + ":" + std::to_string(openB->port));
    ASSERT_TRUE(to);
    std::string message = "datagram via " + c.host;
    std::span<const std::uint8_t> one[] = {
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())};
    ASSERT_TRUE(a->send(one, *to));
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->payload, message);
    EXPECT_EQ(got->from.dstToString(), c.expectedFrom);
    EXPECT_TRUE(got->from.hasSource());
  }
  a->close();
  b->close();
}

TEST(UdpBindTest, OpenTwiceFailsAndCloseEndsReceivesAndSends) {
  auto bind = newStandardUdpBind();
  auto opened = bind->open(0);
  ASSERT_TRUE(opened);
  auto again = bind->open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::bindAlreadyOpen);
  EXPECT_EQ(again.error().message(), "bind already open");

  auto pending = receiveOnce(opened->receivers[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(bind->close());
  auto ended = pending.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), ErrorCode::closedConnection);

  std::uint8_t byte = 0;
  std::span<const std::uint8_t> one[] = {std::span(&byte, 1)};
  auto sent = bind->send(one, *Endpoint::parse("127.0.0.1:9"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), ErrorCode::closedConnection);
  EXPECT_TRUE(bind->close());  // idempotent

  // The same port can be opened again once closed.
  auto reopened = bind->open(opened->port);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->port, opened->port);
  bind->close();
}

// A batch's datagrams in the order sent: runs of full-size ones (which a kernel with
// UDP segmentation sends as one) broken by shorter ones, and a few lone sizes.
std::vector<std::string> mixedBatch() {
  std::vector<std::string> out;
  for (int i = 0; i < 150; ++i) {
    std::size_t size = (i % 40 == 39) ? 300 + static_cast<std::size_t>(i) : (i < 100 ? 1452 : 1200);
    std::string datagram(size, static_cast<char>('a' + i % 26));
    datagram.replace(0, std::to_string(i).size(), std::to_string(i));
    out.push_back(std::move(datagram));
  }
  out.push_back(std::string(1, 'x'));
  out.push_back(std::string(1452, 'y'));
  return out;
}

Status sendAll(Bind& bind, const std::vector<std::string>& datagrams, const Endpoint& to) {
  std::vector<std::span<const std::uint8_t>> batch;
  for (const auto& datagram : datagrams) {
    batch.emplace_back(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  }
  // In the device's batch size, as its sending side hands them over.
  for (std::size_t first = 0; first < batch.size(); first += bind.batchSize()) {
    auto part = std::span(batch).subspan(first, std::min(bind.batchSize(), batch.size() - first));
    if (auto status = bind.send(part, to); !status) return status;
  }
  return {};
}

// A UDP socket of the test's own on loopback, with room for a whole batch; -1 when it
// cannot be had.
int loopbackSocket(bool v6, std::optional<Endpoint>& endpoint) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  address.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
  if (v6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_loopback;
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (fd < 0) return -1;
  int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length);
  return fd;
}

// With the offloads the kernel offers (segmented sends, coalesced receives), every
// datagram still arrives alone, whole and in order: at a bind of ours and at a plain
// socket that asked for neither.
TEST(UdpBindTest, BatchesToOneEndpointArriveDatagramByDatagram) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const bool v6 = host[0] == '[';
    const auto sent = mixedBatch();
    auto sender = newStandardUdpBind();
    auto receiver = newStandardUdpBind();
    auto opened = receiver->open(0);
    auto sending = sender->open(0);
    ASSERT_TRUE(sending && opened);
    auto to = Endpoint::parse(std::string(host) + ":" + std::to_string(opened->port));
    ASSERT_TRUE(to);
    auto collecting = std::async(std::launch::async, [&, receive = opened->receivers[v6 ? 1 : 0]] {
      std::vector<std::string> got;
      std::vector<std::vector<std::uint8_t>> storage(64, std::vector<std::uint8_t>(2048));
      std::vector<std::span<std::uint8_t>> packets(storage.begin(), storage.end());
      std::vector<std::size_t> sizes(64);
      std::vector<Endpoint> endpoints(64);
      while (got.size() < sent.size()) {
        auto count = receive(packets, sizes, endpoints);
        if (!count) break;
        for (std::size_t i = 0; i < *count; ++i) {
          got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
        }
      }
      return got;
    });
    ASSERT_TRUE(sendAll(*sender, sent, *to));
    // The bound only ends a test whose datagrams never all arrive.
    if (collecting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) receiver->close();
    EXPECT_EQ(collecting.get(), sent);

    // A plain socket sees the same datagrams.
    std::optional<Endpoint> plainEndpoint;
    int plain = loopbackSocket(v6, plainEndpoint);
    ASSERT_GE(plain, 0);
    ASSERT_TRUE(plainEndpoint);
    ASSERT_TRUE(sendAll(*sender, sent, *plainEndpoint));
    timeval bound{10, 0};
    ::setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::vector<std::string> plainGot;
    std::vector<char> datagram(65536);
    while (plainGot.size() < sent.size()) {
      ssize_t n = ::recv(plain, datagram.data(), datagram.size(), 0);
      if (n < 0) break;
      plainGot.emplace_back(datagram.data(), static_cast<std::size_t>(n));
    }
    ::close(plain);
    EXPECT_EQ(plainGot, sent);
    sender->close();
    receiver->close();
  }
}

// A loopback socket of the test's own that takes coalesced datagrams (UDP_GRO), so that
// it sees how a bind sent to it: each datagram with the number of segments it held.
class CoalescingSocket {
 public:
  explicit CoalescingSocket(bool v6) : fd_(loopbackSocket(v6, endpoint)) {
    int on = 1;
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~CoalescingSocket() { ::close(fd_); }

  struct Datagram {
    Bytes bytes;
    std::size_t segmentSize = 0;  // of each segment but the last
    std::size_t segments() const { return segmentSize == 0 ? 1 : (bytes.size() + segmentSize - 1) / segmentSize; }
    // The messages the segments hold, one each.
    std::vector<Bytes> messages() const {
      const std::size_t step = segmentSize == 0 ? bytes.size() : segmentSize;
      std::vector<Bytes> out;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + step)));
      }
      return out;
    }
  };
  // The next datagram, or nullopt once the socket's time-out passed.
  std::optional<Datagram> receiveOne() {
    Datagram datagram{Bytes(65536), 0};
    iovec vector{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &header, 0);
    if (n <= 0) return std::nullopt;
    datagram.bytes.resize(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) datagram.segmentSize = static_cast<std::size_t>(size);
    }
    return datagram;
  }
  // Datagrams until `bytes` have come (or the socket's time-out passed).
  std::vector<Datagram> receive(std::size_t bytes) {
    std::vector<Datagram> got;
    std::size_t total = 0;
    while (total < bytes) {
      auto datagram = receiveOne();
      if (!datagram) break;
      total += datagram->bytes.size();
      got.push_back(std::move(*datagram));
    }
    return got;
  }

  // The messages to `to`, as one segmented send when `segmented` (all but the last of
  // one size), else one datagram each.
  bool send(const Endpoint& to, const std::vector<Bytes>& messages, bool segmented) {
    sockaddr_storage address{};
    const socklen_t length = to.toSockaddr(address);
    if (!segmented) {
      for (const auto& message : messages) {
        if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address), length) < 0) {
          return false;
        }
      }
      return true;
    }
    Bytes payload;
    for (const auto& message : messages) payload.insert(payload.end(), message.begin(), message.end());
    iovec vector{payload.data(), payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr header{};
    header.msg_name = &address;
    header.msg_namelen = length;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(messages.front().size());
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(fd_, &header, 0) == static_cast<ssize_t>(payload.size());
  }
  // `count` equal datagrams of filler.
  bool send(const Endpoint& to, std::size_t count, std::size_t size, bool segmented) {
    return send(to, std::vector<Bytes>(count, Bytes(size, 's')), segmented);
  }

  std::optional<Endpoint> endpoint;

 private:
  int fd_ = -1;
};

std::size_t mostSegments(const std::vector<CoalescingSocket::Datagram>& datagrams) {
  std::size_t most = 0;
  for (const auto& datagram : datagrams) most = std::max(most, datagram.segments());
  return most;
}

// Runs go segmented from the first send toward a peer that has sent nothing, plain
// datagrams or segmented ones alike: nothing tells whether a peer takes them, and one
// that only acknowledges what it receives never sends a run of its own (a transfer to
// wireguard-go went one datagram per send, at a quarter of the rate).
TEST(UdpBindTest, SegmentsRunsTowardAnyPeer) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const bool v6 = host[0] == '[';
    auto bind = newStandardUdpBind();
    auto opened = bind->open(0);
    ASSERT_TRUE(opened);
    auto ours = Endpoint::parse(std::string(host) + ":" + std::to_string(opened->port));
    ASSERT_TRUE(ours);
    const auto receive = opened->receivers[v6 ? 1 : 0];
    CoalescingSocket peer(v6);
    ASSERT_TRUE(peer.endpoint);
    constexpr std::size_t run = 10, size = 1000;
    const std::vector<std::string> datagrams(run, std::string(size, 'r'));
    const auto towardPeer = [&] {
      EXPECT_TRUE(sendAll(*bind, datagrams, *peer.endpoint));
      return peer.receive(run * size);
    };
    // Each of `count` datagrams from the peer, as the bind hands them over.
    const auto receiveFromPeer = [&](std::size_t count) {
      std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
      std::vector<std::span<std::uint8_t>> packets(storage.begin(), storage.end());
      std::vector<std::size_t> sizes(4);
      std::vector<Endpoint> endpoints(4);
      std::size_t got = 0;
      while (got < count) {
        auto n = receive(packets, sizes, endpoints);
        if (!n) break;
        for (std::size_t i = 0; i < *n; ++i) EXPECT_EQ(endpoints[i], *peer.endpoint);
        got += *n;
      }
      return got;
    };

    for (int send = 0; send < 2; ++send) {
      const auto got = towardPeer();
      ASSERT_EQ(got.size(), 1u) << "send " << send;
      EXPECT_EQ(got[0].segments(), run);
    }
    for (const bool segmented : {false, true}) {
      SCOPED_TRACE(segmented ? "after a segmented run" : "after plain datagrams");
      ASSERT_TRUE(peer.send(*ours, 3, size, segmented));
      EXPECT_EQ(receiveFromPeer(3), 3u);
      const auto got = towardPeer();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].segments(), run);
    }
    bind->close();
  }
}

// A WireGuard peer of a device of ours across loopback: a protocol core of its own
// behind a socket that takes coalesced datagrams, so that it sees how the device sends.
class SocketPeer {
 public:
  explicit SocketPeer(bool v6) : socket(v6), v6_(v6) {}

  // Configures both ends and has the device make a session with this peer.
  bool connect(Device& device, testing::MemoryTun& tun) {
    const testing::CoreNode deviceKeys("192.0.2.1:1");
    const std::string host = v6_ ? "[::1]" : "127.0.0.1";
    if (!socket.endpoint ||
        !device.ipcSet("private_key=" + deviceKeys.privateHex() + "\npublic_key=" + node_.publicHex() +
                       "\nendpoint=" + socket.endpoint->dstToString() + "\nallowed_ip=10.0.0.2/32\n") ||
        !device.up()) {
      return false;
    }
    const auto text = device.ipcGet();
    const auto port = text ? text->find("listen_port=") : std::string::npos;
    if (port == std::string::npos) return false;
    deviceEndpoint_ = *Endpoint::parse(host + ":" + text->substr(port + 12, text->find('\n', port) - port - 12));
    if (!node_.set("private_key=" + node_.privateHex() + "\npublic_key=" + deviceKeys.publicHex() +
                       "\nendpoint=" + deviceEndpoint_.dstToString() + "\nallowed_ip=10.0.0.1/32\n",
                   clockNow())) {
      return false;
    }
    node_.core.setUp(true, clockNow(), node_.out);
    // The first packet starts the handshake and follows it.
    tun.inject({testing::ipv4Packet("10.0.0.1", "10.0.0.2", "hello")});
    for (int datagram = 0; datagram < 2; ++datagram) {
      auto got = socket.receiveOne();
      if (!got) return false;
      const auto delivered = testing::deliver(node_, clockNow(), deviceEndpoint_, got->bytes);
      for (const auto& sent : node_.out.take()) {
        if (!socket.send(deviceEndpoint_, {sent.second}, false)) return false;
      }
      if (datagram == 1) return delivered == testing::ipv4Packet("10.0.0.1", "10.0.0.2", "hello");
    }
    return false;
  }

  // What came from the device until `count` of its messages opened here.
  std::vector<CoalescingSocket::Datagram> receiveOpened(std::size_t count) {
    std::vector<CoalescingSocket::Datagram> got;
    std::size_t opened = 0;
    while (opened < count) {
      auto datagram = socket.receiveOne();
      if (!datagram) break;
      for (auto& message : datagram->messages()) {
        if (!testing::deliver(node_, clockNow(), deviceEndpoint_, std::move(message)).empty()) ++opened;
      }
      got.push_back(std::move(*datagram));
    }
    return got;
  }

  CoalescingSocket socket;

 private:
  const bool v6_;
  testing::CoreNode node_{"192.0.2.2:1"};
  Endpoint deviceEndpoint_;
};

std::vector<Bytes> equalPackets(const char* from, const char* to, std::size_t count) {
  return std::vector<Bytes>(count, testing::ipv4Packet(from, to, std::string(1000, 'p')));
}

// A device sends a peer's packets, read from its TUN in one batch, as one segmented
// run, before that peer has sent it anything but the handshake.
TEST(UdpBindTest, ADeviceSegmentsRunsTowardAPeerFromItsFirstBatch) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto tun = std::make_shared<testing::MemoryTun>();
    Device device(tun, newStandardUdpBind(), Logger::discard());
    SocketPeer peer(v6);
    ASSERT_TRUE(peer.connect(device, *tun));
    constexpr std::size_t run = 10;
    tun->inject(equalPackets("10.0.0.1", "10.0.0.2", run));
    EXPECT_EQ(mostSegments(peer.receiveOpened(run)), run);
    device.close();
  }
}

TEST(UdpBindTest, EndpointsMustBeNumeric) {
  auto bind = newStandardUdpBind();
  EXPECT_FALSE(bind->parseEndpoint("localhost:51820"));
  EXPECT_TRUE(bind->parseEndpoint("[::1]:51820"));
}

}  // namespace
}  // namespace engine::wireguard
