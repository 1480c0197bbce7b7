#pragma once

#include <memory>
#include <span>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/FramedConnection.h"
#include "host/internal/traversal/IceTransport.h"

namespace engine::traversal {

// The datagram connection over the selected pair of an ICE session. It lives on its own:
// no context that bounded the checks ends it.
class IceConnection final : public FramedConnection {
 public:
  explicit IceConnection(std::shared_ptr<IceTransport> transport) : transport_(std::move(transport)) {}

  // One datagram, cut to the buffer; fails with connectionClosed once the connection
  // is closed or its path has failed.
  common::Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return transport_->read(buffer); }
  common::Status write(halcyra::ByteSpan datagram) override { return transport_->write(datagram); }
  // Closes the agent, which ends every read.
  void close() override { transport_->close(); }

  std::optional<SelectedPair> path() const { return transport_->selectedPair(); }

 private:
  std::shared_ptr<IceTransport> transport_;
};

}  // namespace engine::traversal
