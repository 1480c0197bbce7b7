#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace engine {

struct BootstrapReply {
  int status = 0;
  halcyra::Bytes body;
};

struct BootstrapStatistics {
  bool handshakeVerified = false;
  bool tlsVerified = false;
  std::string transportState;
};

// The engine's view of a bootstrap client: what the C interface drives.
class BootstrapSession {
 public:
  virtual ~BootstrapSession() = default;
  // nullopt when the request failed (refused path, closed client, transport, TLS, reply checks).
  virtual std::optional<BootstrapReply> request(std::string_view path, halcyra::ByteSpan body,
                                                std::chrono::steady_clock::time_point deadline) = 0;
  virtual BootstrapStatistics publicStatistics() const = 0;
  // Cancels requests in flight; they fail.
  virtual void close() = 0;
};

// nullptr when the client cannot be built from the configuration and key.
std::shared_ptr<BootstrapSession> buildBootstrapSession(halcyra::ByteSpan configuration, halcyra::ByteSpan key);

}  // namespace engine
