#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/IceClock.h"

namespace engine::traversal {

// One non-blocking UDP socket on an ephemeral port of every IPv4 address. It learns the
// local address each datagram arrived at and sends from a chosen local address, so that
// one socket serves every host candidate.
class IceSocket {
 public:
  struct Datagram {
    IceEndpoint local;
    IceEndpoint from;
    std::size_t size = 0;
  };

  // Fails with direct_udp_socket_unavailable.
  static common::Result<std::unique_ptr<IceSocket>> open();
  ~IceSocket();
  IceSocket(const IceSocket&) = delete;
  IceSocket& operator=(const IceSocket&) = delete;

  std::uint16_t port() const { return port_; }
  // False when the kernel did not take the datagram; UDP gives no other promise.
  bool send(const Transmit& transmit) const;
  // The next waiting datagram; nothing when none waits. Datagrams longer than the
  // buffer are dropped.
  std::optional<Datagram> receive(std::span<std::uint8_t> buffer) const;
  // Until a datagram waits, wake() is called or the timeout passes.
  void wait(milliseconds timeout) const;
  void wake() const;

 private:
  IceSocket(int socket, int wake, std::uint16_t port) : socket_(socket), wake_(wake), port_(port) {}

  int socket_;
  int wake_;
  std::uint16_t port_;
};

}  // namespace engine::traversal
