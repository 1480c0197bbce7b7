#include "host/internal/wireguard/UdpBind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "host/internal/common/WorkTokens.h"

namespace engine::wireguard {
namespace {

constexpr std::size_t udpBatchSize = 64;
// Limits of one segmented send (UDP_SEGMENT): the kernel's segment count, and a total
// that stays below the largest IPv4 UDP payload.
constexpr std::size_t maxSegments = 64;
constexpr std::size_t maxSegmentedBytes = 65000;
// Coalesced datagrams (UDP_GRO) land in buffers of this size, so many per receive.
constexpr std::size_t coalescedBufferSize = 65536;
constexpr std::size_t coalescedBuffers = 16;
constexpr int socketBufferBytes = 7 << 20;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The sockets of one opening. Receives and sends hold `use` shared while they touch the
// descriptors; close raises `wake`, takes it exclusively (once every receive has
// woken and left) and closes them, so the port is free when close returns.
struct Sockets {
  std::shared_mutex use;
  bool closed = false;
  FileDescriptor v4;
  FileDescriptor v6;
  FileDescriptor wake;  // eventfd, raised by close
  // Per family (0: IPv4, 1: IPv6): the kernel takes segmented sends, and hands over
  // coalesced datagrams. Segmenting turns itself off when a send refuses it.
  std::atomic<bool> segmenting[2] = {false, false};
  bool coalescing[2] = {false, false};
};

int familySlot(int family) { return family == AF_INET ? 0 : 1; }

// A send refused for its remembered source address (the address left the device, or its
// route went) is made again at once from the address the routing table picks, rather
// than waiting for the handshake retry that forgets the source. False when it had none.
bool sendsWithoutStaleSource(bool& withSource) { return std::exchange(withSource, false); }

// Asks for both offloads where the kernel has them; a refusal leaves the plain path.
void enableOffloads(Sockets& sockets, int fd, int family) {
  if (fd < 0) return;
  int segment = 0;
  socklen_t length = sizeof segment;
  sockets.segmenting[familySlot(family)] = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
  int on = 1;
  sockets.coalescing[familySlot(family)] = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Result<FileDescriptor> openSocket(int family, std::uint16_t port) {
  FileDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::systemCall("socket");
  int on = 1;
  int size = socketBufferBytes;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return Error::systemCall("bind");
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

union ControlBuffer {
  char v4[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
  char v6[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// Per-thread message arrays for sendmmsg, grown once to the largest batch.
struct SendScratch {
  std::vector<mmsghdr> headers;
  std::vector<iovec> vectors;
  std::vector<ControlBuffer> controls;
  std::vector<std::size_t> firstPacket;  // of each message
};

class UdpBind final : public Bind {
 public:
  Result<BindOpening> open(std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (sockets_) return Error::bindAlreadyOpen();
    auto sockets = std::make_shared<Sockets>();
    // The IPv4 socket picks the port when asked for any; IPv6 then takes the same one,
    // which another program may hold, so an unlucky pick is retried.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto v4 = openSocket(AF_INET, port);
      if (!v4 && errno != EAFNOSUPPORT) return v4.error();
      std::uint16_t actual = v4 ? boundPort(v4->get()) : port;
      auto v6 = openSocket(AF_INET6, actual);
      if (!v6 && errno == EADDRINUSE && port == 0 && v4) continue;
      if (!v4 && !v6) return v6.error();
      if (v4) sockets->v4 = std::move(*v4);
      if (v6) sockets->v6 = std::move(*v6);
      enableOffloads(*sockets, sockets->v4.get(), AF_INET);
      enableOffloads(*sockets, sockets->v6.get(), AF_INET6);
      port = sockets->v4.valid() ? boundPort(sockets->v4.get()) : boundPort(sockets->v6.get());
      break;
    }
    if (!sockets->v4.valid() && !sockets->v6.valid()) return Error::failed("no free port for IPv4 and IPv6");
    sockets->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!sockets->wake.valid()) return Error::systemCall("eventfd");
    if (mark_ != 0) applyMark(*sockets, mark_);
    BindOpening opening;
    opening.port = port;
    if (sockets->v4.valid()) opening.receivers.push_back(makeReceiver(sockets, AF_INET));
    if (sockets->v6.valid()) opening.receivers.push_back(makeReceiver(sockets, AF_INET6));
    sockets_ = std::move(sockets);
    return opening;
  }

  Status close() override {
    std::shared_ptr<Sockets> sockets;
    {
      std::lock_guard lock(mutex_);
      sockets = std::move(sockets_);
    }
    if (sockets) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(sockets->wake.get(), &one, sizeof one);
      std::unique_lock use(sockets->use);
      sockets->closed = true;
      sockets->v4.reset();
      sockets->v6.reset();
    }
    return {};
  }

  Status setMark(std::uint32_t mark) override {
    std::lock_guard lock(mutex_);
    mark_ = mark;
    if (sockets_ && !applyMark(*sockets_, mark)) return Error::systemCall("SO_MARK");
    return {};
  }

  Status send(std::span<const std::span<const std::uint8_t>> packets, const Endpoint& endpoint) override {
    std::shared_ptr<Sockets> sockets;
    {
      std::lock_guard lock(mutex_);
      sockets = sockets_;
    }
    if (!sockets) return Error::closedConnection();
    std::shared_lock use(sockets->use);
    if (sockets->closed) return Error::closedConnection();
    int fd = endpoint.family() == AF_INET ? sockets->v4.get() : sockets->v6.get();
    if (fd < 0) return Error::failed("no socket for the endpoint's address family");
    const int slot = familySlot(endpoint.family());
    sockaddr_storage address{};
    socklen_t addressLength = endpoint.toSockaddr(address);
    bool withSource = endpoint.hasSource();
    // Runs go segmented toward every peer: nothing on the wire tells whether a peer's
    // socket takes coalesced datagrams, and beyond this host the kernel or the NIC
    // cuts them up before they leave.
    bool segmented = packets.size() > 1 && sockets->segmenting[slot].load(std::memory_order_relaxed);
    std::size_t done = 0;  // packets handed to the kernel
    while (done < packets.size()) {
      auto rest = packets.subspan(done);
      auto sent = sendMessages(fd, rest, address, addressLength, endpoint, withSource, segmented);
      if (sent.packets > 0) {
        done += sent.packets;
        continue;
      }
      switch (sent.error) {
        case EINTR:
          continue;
        case EAGAIN: {
          common::WaitScope waiting;
          pollfd waiter{fd, POLLOUT, 0};
          ::poll(&waiter, 1, 100);
          continue;
        }
        case EIO:
          // The route's device cannot take segmented datagrams.
          sockets->segmenting[slot] = false;
          if (std::exchange(segmented, false)) continue;
          break;
        case EINVAL:
        case EMSGSIZE:
          // Segments too large for the route go one by one (the kernel may still
          // fragment them); then the remembered source address may be gone.
          if (std::exchange(segmented, false)) continue;
          if (sent.error == EINVAL && sendsWithoutStaleSource(withSource)) continue;
          break;
        case ENETUNREACH:
        case EADDRNOTAVAIL:
          if (sendsWithoutStaleSource(withSource)) continue;
          break;
        default:
          break;
      }
      errno = sent.error;
      return Error::systemCall("sendmmsg");
    }
    return {};
  }

  Result<Endpoint> parseEndpoint(std::string_view text) override {
    auto endpoint = Endpoint::parse(text);
    if (!endpoint) return Error::invalidArgument("not a numeric address and port");
    return *endpoint;
  }

  std::size_t batchSize() const override { return udpBatchSize; }

 private:
  static bool applyMark(Sockets& sockets, std::uint32_t mark) {
    bool ok = true;
    for (int fd : {sockets.v4.get(), sockets.v6.get()}) {
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) ok = false;
    }
    return ok;
  }

  // The source address (when `withSource`) and the segment size (when non-zero).
  static std::size_t fillControl(const Endpoint& endpoint, bool withSource, std::uint16_t segment,
                                 ControlBuffer& control) {
    std::memset(&control, 0, sizeof control);
    std::size_t length = 0;
    auto* cmsg = reinterpret_cast<cmsghdr*>(&control);
    if (withSource && endpoint.family() == AF_INET) {
      cmsg->cmsg_level = IPPROTO_IP;
      cmsg->cmsg_type = IP_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = endpoint.source4().ipi_spec_dst;
      std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
      length += CMSG_SPACE(sizeof(in_pktinfo));
    } else if (withSource) {
      cmsg->cmsg_level = IPPROTO_IPV6;
      cmsg->cmsg_type = IPV6_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      std::memcpy(CMSG_DATA(cmsg), &endpoint.source6(), sizeof(in6_pktinfo));
      length += CMSG_SPACE(sizeof(in6_pktinfo));
    }
    if (segment != 0) {
      cmsg = reinterpret_cast<cmsghdr*>(reinterpret_cast<char*>(&control) + length);
      cmsg->cmsg_level = SOL_UDP;
      cmsg->cmsg_type = UDP_SEGMENT;
      cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::memcpy(CMSG_DATA(cmsg), &segment, sizeof segment);
      length += CMSG_SPACE(sizeof(std::uint16_t));
    }
    return length;
  }

  struct SendOutcome {
    std::size_t packets = 0;  // handed to the kernel; 0 with `error` set otherwise
    int error = 0;
  };

  // One sendmmsg over the packets. Segmented, runs of packets of one size (the last of
  // a run may be shorter) go as one message that the kernel cuts up again.
  static SendOutcome sendMessages(int fd, std::span<const std::span<const std::uint8_t>> packets,
                                  sockaddr_storage& address, socklen_t addressLength, const Endpoint& endpoint,
                                  bool withSource, bool segmented) {
    thread_local SendScratch scratch;
    if (scratch.headers.size() < packets.size()) {
      scratch.headers.resize(packets.size());
      scratch.vectors.resize(packets.size());
      scratch.controls.resize(packets.size());
      scratch.firstPacket.resize(packets.size() + 1);
    }
    std::size_t messages = 0;
    const std::size_t runLimit = segmented ? maxSegments : 1;
    for (std::size_t i = 0; i < packets.size();) {
      std::size_t first = i;
      std::size_t segment = packets[i].size();
      std::size_t total = 0;
      do {
        scratch.vectors[i] = {const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
        total += packets[i].size();
        ++i;
      } while (segment > 0 && i < packets.size() && i - first < runLimit && packets[i - 1].size() == segment &&
               packets[i].size() <= segment && total + packets[i].size() <= maxSegmentedBytes);
      msghdr& header = scratch.headers[messages].msg_hdr;
      header = {};
      header.msg_name = &address;
      header.msg_namelen = addressLength;
      header.msg_iov = &scratch.vectors[first];
      header.msg_iovlen = i - first;
      std::uint16_t segmentSize = i - first > 1 ? static_cast<std::uint16_t>(segment) : 0;
      std::size_t controlLength = fillControl(endpoint, withSource, segmentSize, scratch.controls[messages]);
      if (controlLength > 0) {
        header.msg_control = &scratch.controls[messages];
        header.msg_controllen = controlLength;
      }
      scratch.firstPacket[messages++] = first;
    }
    scratch.firstPacket[messages] = packets.size();
    int n = ::sendmmsg(fd, scratch.headers.data(), static_cast<unsigned>(messages), 0);
    if (n <= 0) return {0, n < 0 ? errno : EAGAIN};
    return {scratch.firstPacket[static_cast<std::size_t>(n)], 0};
  }

  // The source address the datagram was sent to, for answering from it.
  static void takeSource(msghdr& header, Endpoint& endpoint, std::size_t& segment) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        endpoint.setSource(info);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        endpoint.setSource(info);
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
  }

  // Datagrams received with one recvmmsg, possibly coalesced, and how far they have
  // been handed over.
  struct Received {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> segments;
    std::vector<Endpoint> endpoints;
    std::size_t count = 0;
    std::size_t next = 0;    // buffer
    std::size_t offset = 0;  // into it
  };

  // Cuts what is left of the coalesced datagrams into the caller's packets.
  static std::size_t handOver(Received& received, std::span<const std::span<std::uint8_t>> packets,
                              std::span<std::size_t> sizes, std::span<Endpoint> endpoints, std::size_t count) {
    std::size_t out = 0;
    while (out < count && received.next < received.count) {
      std::size_t i = received.next;
      std::size_t length = std::min(received.segments[i], received.lengths[i] - received.offset);
      if (length <= packets[out].size()) {
        std::memcpy(packets[out].data(), received.buffers[i].data() + received.offset, length);
        sizes[out] = length;
        endpoints[out] = received.endpoints[i];
        ++out;
      }
      received.offset += length;
      if (received.offset >= received.lengths[i]) {
        ++received.next;
        received.offset = 0;
      }
    }
    return out;
  }

  static ReceiveFunc makeReceiver(std::shared_ptr<Sockets> sockets, int family) {
    struct State {
      std::vector<mmsghdr> headers = std::vector<mmsghdr>(udpBatchSize);
      std::vector<iovec> vectors = std::vector<iovec>(udpBatchSize);
      std::vector<sockaddr_storage> names = std::vector<sockaddr_storage>(udpBatchSize);
      std::vector<ControlBuffer> controls = std::vector<ControlBuffer>(udpBatchSize);
      Received coalesced;
    };
    auto state = std::make_shared<State>();
    const bool coalescing = sockets->coalescing[familySlot(family)];
    if (coalescing) {
      auto& received = state->coalesced;
      received.buffers.assign(coalescedBuffers, std::vector<std::uint8_t>(coalescedBufferSize));
      received.lengths.resize(coalescedBuffers);
      received.segments.resize(coalescedBuffers);
      received.endpoints.resize(coalescedBuffers);
    }
    return [sockets = std::move(sockets), family, state, coalescing](
               std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
               std::span<Endpoint> endpoints) -> Result<std::size_t> {
      std::shared_lock use(sockets->use);
      if (sockets->closed) return Error::closedConnection();
      int fd = family == AF_INET ? sockets->v4.get() : sockets->v6.get();
      std::size_t count = std::min({packets.size(), sizes.size(), endpoints.size(), udpBatchSize});
      auto& received = state->coalesced;
      // Coalesced datagrams come in big buffers of our own and are cut up from there.
      if (coalescing) {
        common::WorkScope working;
        if (std::size_t handed = handOver(received, packets, sizes, endpoints, count); handed > 0) return handed;
      }
      const std::size_t slots = coalescing ? coalescedBuffers : count;
      // Taking datagrams apart is engine work; waiting for them is not.
      std::optional<common::WorkScope> working;
      for (;;) {
        working.reset();
        pollfd waiters[2] = {{fd, POLLIN, 0}, {sockets->wake.get(), POLLIN, 0}};
        int ready = ::poll(waiters, 2, -1);
        working.emplace();
        if (ready < 0 && errno != EINTR) return Error::systemCall("poll");
        if (waiters[1].revents != 0) return Error::closedConnection();
        if (ready <= 0 || (waiters[0].revents & POLLIN) == 0) continue;
        for (std::size_t i = 0; i < slots; ++i) {
          state->vectors[i] = coalescing ? iovec{received.buffers[i].data(), received.buffers[i].size()}
                                         : iovec{packets[i].data(), packets[i].size()};
          msghdr& header = state->headers[i].msg_hdr;
          header = {};
          header.msg_name = &state->names[i];
          header.msg_namelen = sizeof(sockaddr_storage);
          header.msg_iov = &state->vectors[i];
          header.msg_iovlen = 1;
          header.msg_control = &state->controls[i];
          header.msg_controllen = sizeof(ControlBuffer);
        }
        int n = ::recvmmsg(fd, state->headers.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return Error::systemCall("recvmmsg");
        }
        std::size_t kept = 0;
        for (int i = 0; i < n; ++i) {
          msghdr& header = state->headers[i].msg_hdr;
          auto endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(header.msg_name), header.msg_namelen);
          if (!endpoint || (header.msg_flags & MSG_TRUNC)) continue;
          std::size_t length = state->headers[i].msg_len;
          std::size_t segment = length;
          takeSource(header, *endpoint, segment);
          if (coalescing) {
            if (kept != static_cast<std::size_t>(i)) std::swap(received.buffers[kept], received.buffers[i]);
            received.lengths[kept] = length;
            received.segments[kept] = std::max<std::size_t>(1, segment);
            received.endpoints[kept] = *endpoint;
          } else {
            // Datagrams that were dropped above leave no gap: later ones move up.
            if (kept != static_cast<std::size_t>(i)) std::memcpy(packets[kept].data(), packets[i].data(), length);
            sizes[kept] = length;
            endpoints[kept] = *endpoint;
          }
          ++kept;
        }
        if (coalescing) {
          received.count = kept;
          received.next = 0;
          received.offset = 0;
          kept = handOver(received, packets, sizes, endpoints, count);
        }
        if (kept > 0) return kept;
      }
    };
  }

  std::mutex mutex_;
  std::shared_ptr<Sockets> sockets_;
  std::uint32_t mark_ = 0;
};

}  // namespace

std::shared_ptr<Bind> newStandardUdpBind() { return std::make_shared<UdpBind>(); }

}  // namespace engine::wireguard
