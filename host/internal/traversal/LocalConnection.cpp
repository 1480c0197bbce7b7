/*
 * Gives blocking reads and writes on a non-blocking UDP socket, in a way that another thread can
 * interrupt. A call registers as a user, tries the socket, and polls both it and an eventfd when
 * it would block. Shutdown sets a flag against new users, raises the eventfd to wake the waiting
 * ones, and closes the socket once the user count is zero. The mutex guards the flag and the
 * count, and is not held during socket calls.
 */
#include "host/internal/traversal/LocalConnection.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::traversal {
namespace {

using wireguard::Error;

}  // namespace

wireguard::Result<std::shared_ptr<LocalConnection>> LocalConnection::dial(const sockaddr_in& peer,
                                                                         std::uint32_t interfaceIndex) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) return Error::systemCall("socket");
  const int index = static_cast<int>(interfaceIndex);
  // Binding comes before connecting, so the route is chosen on that interface. Connecting limits
  // reception to this peer and lets ICMP errors reach later calls.
  if (::setsockopt(sock, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0 ||
      ::connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    // Built before close(), which could overwrite errno.
    Error error = Error::systemCall("bind to interface");
    ::close(sock);
    return error;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error error = Error::systemCall("eventfd");
    ::close(sock);
    return error;
  }
  return std::make_shared<LocalConnection>(sock, wake);
}

LocalConnection::~LocalConnection() {
  // Must come before closing the eventfd, which shutdown() writes to.
  shutdown();
  ::close(wake_);
}

// Keeps shutdown() from closing the socket while a read or write is on it.
class LocalConnection::Use {
 public:
  explicit Use(LocalConnection& connection) : connection_(connection), entered_(connection.enter()) {}
  ~Use() {
    // A refused entry was never counted, so leaving then would push the count below zero.
    if (entered_) connection_.leave();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  LocalConnection& connection_;
  const bool entered_;
};

bool LocalConnection::enter() {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the count, so no user can slip in after shutdown has begun.
  if (shut_) return false;
  ++users_;
  return true;
}

void LocalConnection::leave() {
  std::lock_guard lock(mutex_);
  if (--users_ == 0) idle_.notify_all();
}

bool LocalConnection::waitFor(short events) {
  pollfd fds[2] = {{socket_, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The eventfd is tested first, so shutdown wins when the socket is ready as well.
    if (ready < 0 || fds[1].revents != 0) return false;
    // An error condition also counts as ready; the caller's next recv or send then reports it.
    if (fds[0].revents != 0) return true;
  }
}

wireguard::Result<std::size_t> LocalConnection::read(std::span<std::uint8_t> buffer) {
  const Use use(*this);
  if (!use) return Error::closedConnection();
  for (;;) {
    const ssize_t received = ::recv(socket_, buffer.data(), buffer.size(), 0);
    // Zero is an empty datagram, not an end of stream.
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::systemCall("receive");
    if (!waitFor(POLLIN)) return Error::closedConnection();
  }
}

wireguard::Status LocalConnection::write(halcyra::ByteSpan datagram) {
  const Use use(*this);
  if (!use) return Error::closedConnection();
  for (;;) {
    const ssize_t sent = ::send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) != datagram.size()) return Error::failed("short write");
      return wireguard::Status::success();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::systemCall("send");
    if (!waitFor(POLLOUT)) return Error::closedConnection();
  }
}

void LocalConnection::shutdown() {
  std::unique_lock lock(mutex_);
  if (shut_) return;
  shut_ = true;
  // The eventfd is never read back, so it stays raised and also wakes a user that has entered but
  // not yet polled.
  const std::uint64_t one = 1;
  // A full counter still wakes every poll, so the result needs no check.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  // Waiting releases the mutex, which leave() needs to lower the count. Closing earlier could let
  // a running call touch a reused descriptor.
  idle_.wait(lock, [&] { return users_ == 0; });
  ::close(socket_);
  socket_ = -1;
}

}  // namespace engine::traversal
