#include "host/internal/httpclient/UnixBridge.h"

#include <array>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/Hex.h"
#include "common/SecureRandom.h"
#include "host/internal/httpclient/HttpError.h"

namespace engine::httpclient {

namespace {

// Accepting may see connections from other processes of this network namespace,
// which can name any abstract socket; those are turned away.
constexpr int strangersTolerated = 16;

}  // namespace

common::Result<std::unique_ptr<UnixBridge>> UnixBridge::open(std::unique_ptr<netstack::TcpConnection> connection) {
  const std::string name = "halcyra-bridge-" + halcyra::lowerHex(halcyra::secureRandomBytes(16));
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return errors::unreachable;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading NUL, then the name, no terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 4) != 0) {
    ::close(listener);
    return errors::unreachable;
  }
  return std::unique_ptr<UnixBridge>(new UnixBridge(std::move(connection), listener, name));
}

UnixBridge::UnixBridge(std::unique_ptr<netstack::TcpConnection> connection, int listener, std::string name)
    : connection_(std::move(connection)),
      listener_(listener),
      stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)),
      context_(common::Context::background().withCancel()),
      thread_([this] { run(); }) {}

UnixBridge::~UnixBridge() {
  context_.cancel();
  std::uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  // Unblocks a send() into a libcurl that no longer reads.
  if (const int local = local_; local >= 0) shutdown(local, SHUT_RDWR);
  thread_.join();
  connection_->close();
  ::close(listener_);
  if (local_ >= 0) ::close(local_);
  ::close(stop_);
}

void UnixBridge::run() {
  const int local = acceptOwnPeer();
  if (local < 0) return;
  local_ = local;
  // The destructor may have run its shutdown just before the store above.
  if (context_.done()) shutdown(local, SHUT_RDWR);
  std::thread upstream([this] { toStack(); });
  fromStack();
  upstream.join();
}

int UnixBridge::acceptOwnPeer() {
  for (int strangers = 0; strangers < strangersTolerated;) {
    std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) return -1;
    int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid == getpid() &&
        credentials.uid == geteuid()) {
      return peer;
    }
    ::close(peer);
    ++strangers;
  }
  return -1;
}

// libcurl's bytes into the stack; its end of stream becomes our FIN.
void UnixBridge::toStack() {
  const int local = local_;
  std::array<std::uint8_t, 16384> buffer{};
  while (true) {
    std::array<pollfd, 2> fds{pollfd{local, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) break;
    ssize_t n = recv(local, buffer.data(), buffer.size(), 0);
    if (n == 0) {
      connection_->shutdownWrite();
      return;
    }
    if (n < 0) break;
    if (!connection_->write(context_, std::span(buffer).first(static_cast<std::size_t>(n)))) break;
  }
  // Either side failed: end the other direction too.
  context_.cancel();
  shutdown(local, SHUT_RDWR);
}

// The stack's bytes to libcurl; the peer's FIN becomes the end of libcurl's stream.
void UnixBridge::fromStack() {
  const int local = local_;
  std::array<std::uint8_t, 16384> buffer{};
  while (true) {
    auto got = connection_->read(context_, buffer);
    if (!got) {
      context_.cancel();
      shutdown(local, SHUT_RDWR);
      return;
    }
    if (*got == 0) break;
    std::size_t sent = 0;
    while (sent < *got) {
      ssize_t n = send(local, buffer.data() + sent, *got - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        context_.cancel();
        shutdown(local, SHUT_RDWR);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  shutdown(local, SHUT_WR);
}

}  // namespace engine::httpclient
