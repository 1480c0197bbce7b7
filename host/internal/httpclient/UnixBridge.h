#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/netstack/TcpConnection.h"

namespace engine::httpclient {

// Hands one connection of the user-space stack to libcurl, which can only open
// sockets of its own: a listener on a random abstract Unix socket name accepts
// exactly one connection, and only from this process, and carries bytes between it
// and the stack's connection until either side ends.
class UnixBridge {
 public:
  static common::Result<std::unique_ptr<UnixBridge>> open(std::unique_ptr<netstack::TcpConnection> connection);
  ~UnixBridge();  // ends both directions and closes everything
  UnixBridge(const UnixBridge&) = delete;
  UnixBridge& operator=(const UnixBridge&) = delete;

  // The abstract name without its leading NUL, as CURLOPT_ABSTRACT_UNIX_SOCKET takes it.
  const std::string& name() const { return name_; }

 private:
  UnixBridge(std::unique_ptr<netstack::TcpConnection> connection, int listener, std::string name);
  void run();
  int acceptOwnPeer();
  void toStack();
  void fromStack();

  std::unique_ptr<netstack::TcpConnection> connection_;
  int listener_;
  std::atomic<int> local_{-1};  // the accepted connection; closed only by the destructor
  int stop_;
  std::string name_;
  common::Context context_;
  std::thread thread_;
};

}  // namespace engine::httpclient
