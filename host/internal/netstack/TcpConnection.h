#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/Bytes.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/netstack/NetError.h"

namespace engine::netstack {

class Stack;
class TcpConnectionState;

// One TCP connection dialled by a stack. Reads and writes block until done, the
// connection fails, it is closed (from any thread) or the caller's context ends;
// a read cut short by the context leaves the connection usable. Reads may run on
// one thread while writes run on another.
class TcpConnection {
 public:
  TcpConnection(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConnectionState> state);
  ~TcpConnection();  // closes
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // At least one byte, or zero bytes at the end of the peer's stream.
  common::Result<std::size_t> read(const common::Context& context, std::span<std::uint8_t> buffer);
  // All of `data` handed to TCP, or the error that stopped it, possibly part way.
  common::Status write(const common::Context& context, halcyra::ByteSpan data);
  // Sends FIN; reading goes on.
  void shutdownWrite();
  // Sends FIN and lets go; blocked calls fail with closedConnection. Idempotent.
  void close();

 private:
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TcpConnectionState> state_;
};

}  // namespace engine::netstack
