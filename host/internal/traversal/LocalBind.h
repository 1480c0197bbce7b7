#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/FramedConnection.h"
#include "host/internal/traversal/IntroductionBind.h"
#include "host/internal/traversal/LocalConnection.h"

namespace engine::traversal {

// A LAN socket seen as framed: the datagrams on the LAN are bare WireGuard messages, so
// reading puts the magic in front and writing takes it off.
class LocalFramingConnection final : public FramedConnection {
 public:
  explicit LocalFramingConnection(std::shared_ptr<LocalConnection> socket) : socket_(std::move(socket)) {}

  common::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Fails with shop_introduction_unavailable for data that is no frame.
  common::Status write(halcyra::ByteSpan frame) override;
  void close() override { socket_->shutdown(); }

 private:
  std::shared_ptr<LocalConnection> socket_;
};

// WireGuard's transport over one UDP socket bound to a LAN interface, towards the shop
// host's LAN address. Refused (shop_introduction_unavailable) unless the address is a
// private IPv4 address on one of the networks of an up, non-loopback physical interface
// (halcyra::isPhysicalInterfaceName), and port and index are not 0. Each open dials anew.
common::Result<std::shared_ptr<IntroductionBind>> newLocalBind(std::string_view lanAddress, std::uint16_t port,
                                                               std::uint32_t interfaceIndex);

}  // namespace engine::traversal
