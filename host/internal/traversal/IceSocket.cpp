/*
 * Wraps one UDP socket and an eventfd, so that a thread can sleep until datagrams come and still
 * be woken by another thread. open() turns on packet info, which lets receive() tell the local
 * address a datagram reached; send() can then leave from that same address. wait() reports nothing
 * about why it returned, so receive() has to be asked until it gives nothing.
 */
#include "host/internal/traversal/IceSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace engine::traversal {

common::Result<std::unique_ptr<IceSocket>> IceSocket::open() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::errors::directUdpSocketUnavailable;
  const int on = 1;
  // Address and port stay zero, so bind covers every IPv4 address and the kernel picks the port;
  // getsockname then writes that port into the same struct.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t length = sizeof(any);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0 || ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
    ::close(fd);
    if (wake >= 0) ::close(wake);
    return common::errors::directUdpSocketUnavailable;
  }
  return std::unique_ptr<IceSocket>(new IceSocket(fd, wake, ntohs(any.sin_port)));
}

IceSocket::~IceSocket() {
  ::close(socket_);
  ::close(wake_);
}

bool IceSocket::send(const Transmit& transmit) const {
  sockaddr_in to = transmit.remote.toSockaddr();
  // An iovec has no const form; sendmsg only reads these bytes.
  iovec data{const_cast<std::uint8_t*>(transmit.bytes.data()), transmit.bytes.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof(to);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  // With a zero local address no control data is attached, and routing picks the source address.
  if (transmit.local.address != std::array<std::uint8_t, 4>{}) {
    // Send from the candidate's own address, as its base requires.
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // This field sets the source address. The interface index stays 0, so routing still chooses
    // the interface.
    std::memcpy(&info.ipi_spec_dst.s_addr, transmit.local.address.data(), 4);
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));
  }
  return ::sendmsg(socket_, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(transmit.bytes.size());
}

std::optional<IceSocket::Datagram> IceSocket::receive(std::span<std::uint8_t> buffer) const {
  while (true) {
    // Set up anew in every round, because recvmsg overwrites the name and control lengths in the
    // message.
    sockaddr_in from{};
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t size = ::recvmsg(socket_, &message, MSG_DONTWAIT);
    if (size < 0) {
      // A refused earlier send surfaces here as an error; the socket itself is fine.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::nullopt;
    }
    // A datagram cut by the buffer is skipped for the next one, so callers never see part of one.
    if ((message.msg_flags & MSG_TRUNC) != 0 || from.sin_family != AF_INET) continue;
    Datagram datagram;
    datagram.from = IceEndpoint::fromSockaddr(from);
    datagram.local.port = port_;
    datagram.size = static_cast<std::size_t>(size);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(header), sizeof(info));
        std::memcpy(datagram.local.address.data(), &info.ipi_addr.s_addr, 4);
      }
    }
    return datagram;
  }
}

void IceSocket::wait(milliseconds timeout) const {
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  // A negative timeout would make poll wait without end, so a deadline 5 ms in the past becomes 0
  // and returns at once. The upper bound keeps the cast within int.
  const int ms = static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 0, 60000));
  if (::poll(fds, 2, ms) > 0 && (fds[1].revents & POLLIN) != 0) {
    // Reading sets the counter back to zero; left as it is, it would end every later poll at once.
    // Several wakes before this read count as one.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto ignored = ::read(wake_, &count, sizeof(count));
  }
}

// The counter stays up until it is read, so a wake that comes just before wait() is not lost.
void IceSocket::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_, &one, sizeof(one));
}

}  // namespace engine::traversal
