#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/Bytes.h"
#include "host/internal/netstack/Cancel.h"
#include "host/internal/netstack/NetError.h"

namespace engine::netstack {

class Stack;
class TcpConnectionState;

// One TCP connection dialled by a stack. Reads and writes block until done, the
// connection fails, it is closed (from any thread) or the caller's cancel fires;
// a cancelled read or write leaves the connection usable. Reads may run on one
// thread while writes run on another.
class TcpConnection {
 public:
  TcpConnection(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConnectionState> state);
  ~TcpConnection();  // closes
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // At least one byte, or zero bytes without error at the end of the peer's stream.
  IoResult read(std::span<std::uint8_t> buffer, const Cancel& cancel);
  // All of `data` handed to TCP, or the error that stopped it part way.
  IoResult write(halcyra::ByteSpan data, const Cancel& cancel);
  // Sends FIN; reading goes on.
  void shutdownWrite();
  // Sends FIN and lets go; blocked calls fail with `closed`. Idempotent.
  void close();

 private:
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TcpConnectionState> state_;
};

}  // namespace engine::netstack
