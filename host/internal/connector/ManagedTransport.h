#pragma once

#include <memory>
#include <ostream>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpsrelay/RelayClient.h"
#include "host/internal/httpsrelay/RelayConnection.h"
#include "host/internal/traversal/IntroductionBind.h"

namespace engine::connector {

// A relay connection together with the relay client that made it: closing closes the
// connection, then the client's idle connections.
class OwnedRelayConnection final : public traversal::FramedConnection {
 public:
  OwnedRelayConnection(std::shared_ptr<httpsrelay::Conn> connection, std::shared_ptr<httpsrelay::Client> client)
      : connection_(std::move(connection)), client_(std::move(client)) {}

  common::Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return connection_->read(buffer); }
  common::Status write(halcyra::ByteSpan frame) override { return connection_->write(frame); }
  void close() override {
    connection_->close();
    client_->Close();
  }

  httpsrelay::Conn& relay() { return *connection_; }

  friend std::ostream& operator<<(std::ostream& out, const OwnedRelayConnection&) {
    return out << "<encrypted HTTPS relay connection>";
  }

 private:
  std::shared_ptr<httpsrelay::Conn> connection_;
  std::shared_ptr<httpsrelay::Client> client_;
};

// What the managed transport takes besides its arguments; tests shorten the times.
struct ManagedTransportSettings {
  traversal::IntroductionBindSettings bind;
  httpsrelay::RelayTimings relay;
};

// The one transport of the bootstrap client and the coordinated tunnel: a direct ICE path
// first, the HTTPS relay when the shop publishes a valid relay policy for this identity.
// Every open asks for the policy again.
common::Result<std::shared_ptr<traversal::IntroductionBind>> newManagedTransportBind(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey,
    const traversal::IntroductionIdentity& identity, ManagedTransportSettings settings = {});

}  // namespace engine::connector
