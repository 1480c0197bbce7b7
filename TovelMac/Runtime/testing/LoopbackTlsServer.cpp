/*
 * Serves TLS on the loopback interface for tests: one thread accepts, and a worker per connection
 * does the handshake and passes the handler a Connection to read and write through. The threads
 * share counters, recorded requests and the list of open descriptors, with both lists guarded by
 * mutex_. Destruction sets stopping_, shuts the sockets down so that blocked calls return, and
 * joins the threads before it frees what they use.
 */
#include "TovelMac/Runtime/testing/LoopbackTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>

namespace tovel::testing {

namespace {

std::size_t contentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The name with its leading line break and colon is 2 + 15 = 17 characters long. Lowering the
  // case keeps the length, so the offset also fits head, and stoul skips the space before the
  // number.
  return std::stoul(head.substr(at + 17));
}

}  // namespace

LoopbackTlsServer::LoopbackTlsServer(const std::string& certificatePem, const std::string& keyPem, Handler handler,
                                     int port)
    : handler_(std::move(handler)) {
  // A write to a client that has gone must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr || SSL_CTX_use_certificate_chain_file(context_, certificatePem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the server's certificate");
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // With port 0 the system picks a free port, and getsockname has written it into address.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackTlsServer::~LoopbackTlsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Ends reads and writes in progress. Workers remove a descriptor from the list and close it
    // under this same lock, so the list holds no closed descriptor.
    for (int descriptor : connections_) shutdown(descriptor, SHUT_RDWR);
  }
  stopped_.notify_all();
  shutdown(listenFd_, SHUT_RDWR);
  // The acceptor goes first: after it has ended, no worker can be added while the loop below walks
  // the list. The mutex is not held here, since workers need it to finish.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  close(listenFd_);
  SSL_CTX_free(context_);
}

void LoopbackTlsServer::acceptLoop() {
  for (;;) {
    const int descriptor = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) return;
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor went through the list would never be shut down,
    // so it is refused here.
    if (stopping_) {
      close(descriptor);
      return;
    }
    ++accepted_;
    connections_.push_back(descriptor);
    workers_.emplace_back([this, descriptor] { serve(descriptor); });
  }
}

void LoopbackTlsServer::serve(int descriptor) {
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, descriptor);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    Connection connection(*this, ssl);
    handler_(connection);
    SSL_shutdown(ssl);
  } else {
    // A refused handshake: whatever the client still sent would count as received.
    char byte = 0;
    if (SSL_read(ssl, &byte, 1) > 0) ++bytesReceived_;
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  std::erase(connections_, descriptor);
  close(descriptor);
}

std::string LoopbackTlsServer::Connection::readRequest() {
  std::string request;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got <= 0) return {};
    server_.bytesReceived_ += static_cast<std::size_t>(got);
    request.append(buffer, static_cast<std::size_t>(got));
    headEnd = request.find("\r\n\r\n");
  }
  // The 4 covers the blank line that ends the head: with headEnd 60 and a body of 5 bytes, 69 are
  // wanted. A connection that ends sooner yields an empty string and no recorded request.
  const std::size_t wanted = headEnd + 4 + contentLength(request.substr(0, headEnd + 2));
  while (request.size() < wanted) {
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got <= 0) return {};
    server_.bytesReceived_ += static_cast<std::size_t>(got);
    request.append(buffer, static_cast<std::size_t>(got));
  }
  std::lock_guard lock(server_.mutex_);
  server_.requests_.push_back(request);
  return request;
}

bool LoopbackTlsServer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each piece is at most 1 MiB, which keeps the size within the int that SSL_write takes.
    const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (sent <= 0) {
      server_.peerClosedWhileSending_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackTlsServer::Connection::stall(int seconds) {
  std::unique_lock lock(server_.mutex_);
  // The wait releases the mutex, so other connections carry on, and destruction ends it early.
  server_.stopped_.wait_for(lock, std::chrono::seconds(seconds), [this] { return server_.stopping_; });
}

std::vector<std::string> LoopbackTlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Polls every 2 ms for about 5 s. The mutex is not held while done runs, so done may call
// requests().
bool LoopbackTlsServer::waitFor(const std::function<bool()>& done) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tovel::testing
