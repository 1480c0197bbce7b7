/*
 * Adapts the stack to the packet interface a WireGuard device reads from and writes to. Outgoing
 * packets wait in the stack until read collects a batch, and write feeds incoming ones back one by
 * one. After close, both directions report closedConnection once the stack refuses them.
 */
#include "host/internal/netstack/StackTun.h"

namespace engine::netstack {

wireguard::Result<std::size_t> StackTun::read(std::span<const std::span<std::uint8_t>> packets,
                                              std::span<std::size_t> sizes, std::size_t offset) {
  while (true) {
    auto got = stack_->readPackets(packets, sizes, offset);
    if (!got) return wireguard::Error::closedConnection();
    // Zero only when every waiting packet was too long for its buffer.
    if (*got > 0) return *got;
  }
}

wireguard::Result<std::size_t> StackTun::write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                                               std::span<const std::uint8_t>) {
  std::size_t written = 0;
  for (const auto& packet : packets) {
    // Checked first because subspan past the end is undefined: with an offset of 16, a 15-byte
    // packet is refused. Packets before it are already in the stack.
    if (packet.size() < offset) return wireguard::Error::invalidArgument("packet shorter than its headroom");
    if (!stack_->writePacket(packet.subspan(offset))) return wireguard::Error::closedConnection();
    ++written;
  }
  return written;
}

void StackTun::setEventHandler(std::function<void(wireguard::TunEvent)> handler) {
  // The stack carries packets from the start.
  if (handler) handler(wireguard::TunEvent::up);
}

wireguard::Status StackTun::close() {
  stack_->close();
  return wireguard::Status::success();
}

}  // namespace engine::netstack
