#include "host/internal/netstack/TcpConnection.h"

#include "host/internal/netstack/LwipCore.h"
#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/TcpConnectionState.h"

namespace engine::netstack {

TcpConnection::TcpConnection(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConnectionState> state)
    : stack_(std::move(stack)), state_(std::move(state)) {}

TcpConnection::~TcpConnection() { close(); }

IoResult TcpConnection::read(std::span<std::uint8_t> buffer, const Cancel& cancel) {
  return state_->read(buffer, cancel);
}

IoResult TcpConnection::write(halcyra::ByteSpan data, const Cancel& cancel) { return state_->write(data, cancel); }

void TcpConnection::shutdownWrite() {
  CoreLock core;
  state_->shutdownWrite();
}

void TcpConnection::close() {
  CoreLock core;
  state_->detach(false, NetError::closed);
  stack_->forget(state_.get());
}

}  // namespace engine::netstack
