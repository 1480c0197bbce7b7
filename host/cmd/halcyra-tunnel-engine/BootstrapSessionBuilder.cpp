/*
 * Adapts the connector's bootstrap client to the session interface that the C functions drive. The
 * builder creates the client with the engine's device options and wraps it; the wrapper forwards
 * each call and converts the results to the engine's own types.
 */
#include "host/cmd/halcyra-tunnel-engine/BootstrapSession.h"

#include "host/cmd/halcyra-tunnel-engine/EngineDeviceOptions.h"
#include "host/internal/connector/BootstrapClient.h"

namespace engine {
namespace {

class ClientSession final : public BootstrapSession {
 public:
  explicit ClientSession(std::shared_ptr<connector::BootstrapClient> client) : client_(std::move(client)) {}

  std::optional<BootstrapReply> request(std::string_view path, halcyra::ByteSpan body,
                                        std::chrono::steady_clock::time_point deadline) override {
    // The deadline travels in the context. The client's error is dropped here, so callers see one
    // kind of failure whatever the cause.
    auto reply = client_->Request(common::Context::background().withDeadline(deadline), path, body);
    if (!reply) return std::nullopt;
    return BootstrapReply{static_cast<int>(reply->status), std::move(reply->body)};
  }

  BootstrapStatistics publicStatistics() const override {
    const auto stats = client_->PublicStats();
    return {stats.handshakeVerified, stats.tlsVerified, stats.transportState};
  }

  void close() override { client_->Close(); }

 private:
  std::shared_ptr<connector::BootstrapClient> client_;
};

}  // namespace

std::shared_ptr<BootstrapSession> buildBootstrapSession(halcyra::ByteSpan configuration, halcyra::ByteSpan key) {
  auto client = connector::BootstrapClient::NewBootstrapClient(configuration, key, engineDeviceOptions());
  // The reason is dropped as well; HandleTables::startBootstrap reports a null session as
  // invalidArgument.
  if (!client) return nullptr;
  return std::make_shared<ClientSession>(std::move(client.value()));
}

}  // namespace engine
