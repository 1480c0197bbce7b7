#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "host/cmd/halcyra-tunnel-engine/LocalConnection.h"
#include "host/cmd/halcyra-tunnel-engine/PathStateSource.h"
#include "host/internal/wireguard/Bind.h"

namespace engine {

// WireGuard's transport over one UDP socket bound to a LAN interface, towards the shop
// host's LAN address. The datagrams are bare WireGuard messages; every peer has the one
// fixed endpoint. Each open dials anew.
class LocalBind final : public wireguard::Bind,
                        public PathStateSource,
                        public std::enable_shared_from_this<LocalBind> {
 public:
  // nullptr unless the address is a private IPv4 address on one of the networks of an up,
  // non-loopback physical interface (halcyra::isPhysicalInterfaceName), and port and index
  // are not 0.
  static std::shared_ptr<LocalBind> create(std::string_view lanAddress, std::uint16_t port,
                                           std::uint32_t interfaceIndex);

  LocalBind(const sockaddr_in& peer, std::uint32_t interfaceIndex) : peer_(peer), interfaceIndex_(interfaceIndex) {}

  wireguard::Result<wireguard::BindOpening> open(std::uint16_t port) override;
  wireguard::Status close() override;
  wireguard::Status setMark(std::uint32_t mark) override;
  wireguard::Status send(std::span<const std::span<const std::uint8_t>> packets,
                         const wireguard::Endpoint& endpoint) override;
  wireguard::Result<wireguard::Endpoint> parseEndpoint(std::string_view text) override;
  std::size_t batchSize() const override { return 1; }

  std::string publicState() const override;

 private:
  wireguard::Result<std::size_t> receive(LocalConnection* connection, std::span<const std::span<std::uint8_t>> packets,
                                         std::span<std::size_t> sizes, std::span<wireguard::Endpoint> endpoints);
  void recordFailure();

  const sockaddr_in peer_;
  const std::uint32_t interfaceIndex_;

  mutable std::mutex mutex_;
  std::condition_variable closed_;
  bool open_ = false;
  bool closing_ = false;
  bool failed_ = false;
  // Absent while closed or when the dial failed.
  std::shared_ptr<LocalConnection> connection_;
};

}  // namespace engine
