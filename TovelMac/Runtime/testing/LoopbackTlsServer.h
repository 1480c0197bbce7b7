#pragma once

// A TLS server on 127.0.0.1 inside the test process, scripted per connection, that
// records what reached it: handshakes, requests and whether the peer closed while it
// was still sending.
//
//   LoopbackTlsServer server(pki.leafPem(), pki.leafKey(), [](LoopbackTlsServer::Connection& c) {
//     std::string head = c.readHead();
//     c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   });
//   client request to "https://127.0.0.1:" + std::to_string(server.port()) + "/path"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace tovel::testing {

class LoopbackTlsServer {
 public:
  class Connection {
   public:
    Connection(LoopbackTlsServer& server, SSL* ssl) : server_(server), ssl_(ssl) {}
    // The request head up to its blank line, and its body by Content-Length; empty
    // when the peer ended first. The request is also kept in the server's list.
    std::string readRequest();
    // False once the peer has gone.
    bool write(std::string_view bytes);
    // Holds the connection open until the server stops or `seconds` pass.
    void stall(int seconds = 30);

   private:
    LoopbackTlsServer& server_;
    SSL* ssl_;
  };
  using Handler = std::function<void(Connection&)>;

  // `port` 0 takes a free one.
  LoopbackTlsServer(const std::string& certificatePem, const std::string& keyPem, Handler handler, int port = 0);
  ~LoopbackTlsServer();  // ends every stall, shuts every connection down and joins
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int handshakes() const { return handshakes_; }
  // Bytes of application data received on any connection.
  std::size_t bytesReceived() const { return bytesReceived_; }
  std::vector<std::string> requests() const;
  // Set once a write failed because the peer had closed the connection.
  bool peerClosedWhileSending() const { return peerClosedWhileSending_; }
  // Waits up to five seconds for `done()`.
  bool waitFor(const std::function<bool()>& done) const;

 private:
  void acceptLoop();
  void serve(int descriptor);

  SSL_CTX* context_ = nullptr;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<std::size_t> bytesReceived_{0};
  std::atomic<bool> peerClosedWhileSending_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tovel::testing
