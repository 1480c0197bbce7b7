#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/Netns.h"

namespace engine::testing {

// A kernel TCP server in a namespace: every accepted connection runs `handler` on a
// thread of its own with the connected descriptor, which the server closes after.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;

  TcpServer(const NetworkNamespace& ns, const std::string& address, int port, Handler handler);
  ~TcpServer();  // stops accepting, shuts every connection down and joins
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  bool listening() const { return listenFd_ >= 0; }

  // Handlers: echo everything until the peer's end of stream.
  static void echo(int fd);
  // Reads and writes all of a buffer, false on failure.
  static bool readExactly(int fd, void* data, std::size_t size);
  static bool writeAll(int fd, const void* data, std::size_t size);

 private:
  void acceptLoop();

  int listenFd_ = -1;
  Handler handler_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A TCP client in one namespace sends `size` bytes to an echo server it starts in the
// other (port 5201 of the address) and checks that the same bytes come back.
bool echoTransfer(const NetworkNamespace& serverSide, const char* serverAddress, const NetworkNamespace& clientSide,
                  std::size_t size);

}  // namespace engine::testing
