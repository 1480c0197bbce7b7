/*
 * Passes a connection's calls on to its shared state. Reads and writes block and take their locks
 * inside the state, while shutdownWrite and close need the core lock held around them.
 */
#include "host/internal/netstack/TcpConnection.h"

#include "host/internal/netstack/LwipCore.h"
#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/TcpConnectionState.h"

namespace engine::netstack {

TcpConnection::TcpConnection(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConnectionState> state)
    : stack_(std::move(stack)), state_(std::move(state)) {}

TcpConnection::~TcpConnection() { close(); }

common::Result<std::size_t> TcpConnection::read(const common::Context& context, std::span<std::uint8_t> buffer) {
  return state_->read(context, buffer);
}

common::Status TcpConnection::write(const common::Context& context, halcyra::ByteSpan data) {
  return state_->write(context, data);
}

void TcpConnection::shutdownWrite() {
  CoreLock core;
  state_->shutdownWrite();
}

// On a repeated call, detach finds no pcb and the first recorded error stays.
void TcpConnection::close() {
  CoreLock core;
  state_->detach(false, errors::closedConnection);
  stack_->forget(state_.get());
}

}  // namespace engine::netstack
