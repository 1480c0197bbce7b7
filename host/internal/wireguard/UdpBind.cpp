#include "host/internal/wireguard/UdpBind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace engine::wireguard {
namespace {

constexpr std::size_t udpBatchSize = 64;
constexpr int socketBufferBytes = 7 << 20;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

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
};

Result<FileDescriptor> openSocket(int family, std::uint16_t port) {
  FileDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::failed(systemError("socket"));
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
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return Error::failed(systemError("bind"));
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
  char v4[CMSG_SPACE(sizeof(in_pktinfo))];
  char v6[CMSG_SPACE(sizeof(in6_pktinfo))];
  cmsghdr align;
};

// Per-thread message arrays for sendmmsg, grown once to the largest batch.
struct SendScratch {
  std::vector<mmsghdr> headers;
  std::vector<iovec> vectors;
  ControlBuffer control{};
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
      port = sockets->v4.valid() ? boundPort(sockets->v4.get()) : boundPort(sockets->v6.get());
      break;
    }
    if (!sockets->v4.valid() && !sockets->v6.valid()) return Error::failed("no free port for IPv4 and IPv6");
    sockets->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!sockets->wake.valid()) return Error::failed(systemError("eventfd"));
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
    if (sockets_ && !applyMark(*sockets_, mark)) return Error::failed(systemError("SO_MARK"));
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
    sockaddr_storage address{};
    socklen_t addressLength = endpoint.toSockaddr(address);
    thread_local SendScratch scratch;
    if (scratch.headers.size() < packets.size()) {
      scratch.headers.resize(packets.size());
      scratch.vectors.resize(packets.size());
    }
    bool withSource = endpoint.hasSource();
    std::size_t controlLength = fillControl(endpoint, scratch.control);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      scratch.vectors[i] = {const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
      msghdr& header = scratch.headers[i].msg_hdr;
      header = {};
      header.msg_name = &address;
      header.msg_namelen = addressLength;
      header.msg_iov = &scratch.vectors[i];
      header.msg_iovlen = 1;
      if (withSource) {
        header.msg_control = &scratch.control;
        header.msg_controllen = controlLength;
      }
    }
    std::size_t sent = 0;
    while (sent < packets.size()) {
      int n = ::sendmmsg(fd, scratch.headers.data() + sent, static_cast<unsigned>(packets.size() - sent), 0);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd waiter{fd, POLLOUT, 0};
        ::poll(&waiter, 1, 100);
        continue;
      }
      // The remembered source address is gone (the interface changed): send from
      // whatever the routing table picks.
      if (errno == EINVAL && withSource) {
        withSource = false;
        for (std::size_t i = sent; i < packets.size(); ++i) {
          scratch.headers[i].msg_hdr.msg_control = nullptr;
          scratch.headers[i].msg_hdr.msg_controllen = 0;
        }
        continue;
      }
      return Error::failed(systemError("sendmmsg"));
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

  static std::size_t fillControl(const Endpoint& endpoint, ControlBuffer& control) {
    if (!endpoint.hasSource()) return 0;
    std::memset(&control, 0, sizeof control);
    auto* cmsg = reinterpret_cast<cmsghdr*>(&control);
    if (endpoint.family() == AF_INET) {
      cmsg->cmsg_level = IPPROTO_IP;
      cmsg->cmsg_type = IP_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = endpoint.source4().ipi_spec_dst;
      std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
      return CMSG_SPACE(sizeof(in_pktinfo));
    }
    cmsg->cmsg_level = IPPROTO_IPV6;
    cmsg->cmsg_type = IPV6_PKTINFO;
    cmsg->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    std::memcpy(CMSG_DATA(cmsg), &endpoint.source6(), sizeof(in6_pktinfo));
    return CMSG_SPACE(sizeof(in6_pktinfo));
  }

  static ReceiveFunc makeReceiver(std::shared_ptr<Sockets> sockets, int family) {
    struct State {
      std::vector<mmsghdr> headers = std::vector<mmsghdr>(udpBatchSize);
      std::vector<iovec> vectors = std::vector<iovec>(udpBatchSize);
      std::vector<sockaddr_storage> names = std::vector<sockaddr_storage>(udpBatchSize);
      std::vector<ControlBuffer> controls = std::vector<ControlBuffer>(udpBatchSize);
    };
    auto state = std::make_shared<State>();
    return [sockets = std::move(sockets), family, state](std::span<const std::span<std::uint8_t>> packets,
                                                         std::span<std::size_t> sizes,
                                                         std::span<Endpoint> endpoints) -> Result<std::size_t> {
      std::shared_lock use(sockets->use);
      if (sockets->closed) return Error::closedConnection();
      int fd = family == AF_INET ? sockets->v4.get() : sockets->v6.get();
      std::size_t count = std::min({packets.size(), sizes.size(), endpoints.size(), udpBatchSize});
      for (;;) {
        pollfd waiters[2] = {{fd, POLLIN, 0}, {sockets->wake.get(), POLLIN, 0}};
        int ready = ::poll(waiters, 2, -1);
        if (ready < 0 && errno != EINTR) return Error::failed(systemError("poll"));
        if (waiters[1].revents != 0) return Error::closedConnection();
        if (ready <= 0 || (waiters[0].revents & POLLIN) == 0) continue;
        for (std::size_t i = 0; i < count; ++i) {
          state->vectors[i] = {packets[i].data(), packets[i].size()};
          msghdr& header = state->headers[i].msg_hdr;
          header = {};
          header.msg_name = &state->names[i];
          header.msg_namelen = sizeof(sockaddr_storage);
          header.msg_iov = &state->vectors[i];
          header.msg_iovlen = 1;
          header.msg_control = &state->controls[i];
          header.msg_controllen = sizeof(ControlBuffer);
        }
        int n = ::recvmmsg(fd, state->headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return Error::failed(systemError("recvmmsg"));
        }
        std::size_t kept = 0;
        for (int i = 0; i < n; ++i) {
          msghdr& header = state->headers[i].msg_hdr;
          auto endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(header.msg_name), header.msg_namelen);
          if (!endpoint || (header.msg_flags & MSG_TRUNC)) continue;
          for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
              in_pktinfo info{};
              std::memcpy(&info, CMSG_DATA(c), sizeof info);
              endpoint->setSource(info);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
              in6_pktinfo info{};
              std::memcpy(&info, CMSG_DATA(c), sizeof info);
              endpoint->setSource(info);
            }
          }
          // Datagrams that were dropped above leave no gap: later ones move up.
          if (kept != static_cast<std::size_t>(i)) {
            std::memcpy(packets[kept].data(), packets[i].data(), state->headers[i].msg_len);
          }
          sizes[kept] = state->headers[i].msg_len;
          endpoints[kept] = *endpoint;
          ++kept;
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
