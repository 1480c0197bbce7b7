/*
 * Serves TCP connections inside a namespace and checks a path by sending data through it and back.
 * The constructor opens the listening socket there and starts the accept thread, which gives each
 * connection a worker. The mutex guards the list of open connections that workers and the
 * destructor share. echoTransfer combines such a server with a client in a second namespace.
 */
#include "host/testing/TcpServer.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::testing {

TcpServer::TcpServer(const NetworkNamespace& ns, const std::string& address, int port, Handler handler)
    : handler_(std::move(handler)) {
  // A socket stays in the namespace where it was created, so the accept thread need not enter it.
  // An address that is neither IPv4 nor IPv6 gives -1.
  listenFd_ = ns.inside([&] {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof *v6;
    } else {
      return -1;
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 64) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() {
  if (listenFd_ >= 0) {
    // The shutdown wakes the blocked accept4 with an error, which ends the loop. The descriptor is
    // closed after the join so that its number cannot be reused under the accept thread.
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
  }
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  // The lock is released by now, because each worker takes it to finish. No new worker can appear,
  // since the accept thread has ended.
  for (auto& worker : workers_) worker.join();
}

void TcpServer::acceptLoop() {
  while (true) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      shutdown(fd, SHUT_RDWR);
      std::lock_guard inner(mutex_);
      // Removal and close happen under one lock, so the destructor never shuts down a number that
      // already belongs to another descriptor.
      std::erase(connections_, fd);
      close(fd);
    });
  }
}

void TcpServer::echo(int fd) {
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0 || !writeAll(fd, buffer, static_cast<std::size_t>(n))) return;
  }
}

bool TcpServer::readExactly(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, bytes, size);
    // A stream that ends before `size` bytes counts as failure.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TcpServer::writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The client is IPv4 only, so serverAddress must be too.
bool echoTransfer(const NetworkNamespace& serverSide, const char* serverAddress, const NetworkNamespace& clientSide,
                  std::size_t size) {
  TcpServer server(serverSide, serverAddress, 5201, TcpServer::echo);
  if (!server.listening()) return false;
  std::vector<std::uint8_t> sent(size);
  // A varying pattern (0, 187, 119, ...) makes lost or reordered bytes show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  int result = clientSide.inside([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5201);
    inet_pton(AF_INET, serverAddress, &address.sin_addr);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return 1;
    }
    bool wrote = false;
    // Writing needs its own thread: with large sizes the echo fills the buffers in both
    // directions, and a client that does not read yet would block forever.
    std::thread writer([&] {
      wrote = TcpServer::writeAll(fd, sent.data(), sent.size());
      ::shutdown(fd, SHUT_WR);
    });
    std::vector<std::uint8_t> received(size);
    bool read = TcpServer::readExactly(fd, received.data(), received.size());
    // `wrote` may be read only after this join.
    writer.join();
    ::close(fd);
    return wrote && read && received == sent ? 0 : 2;
  });
  return result == 0;
}


}  // namespace engine::testing
