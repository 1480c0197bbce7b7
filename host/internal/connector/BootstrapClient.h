#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/connector/ManagedTransport.h"
#include "host/internal/connector/OnboardingRequest.h"
#include "host/internal/connector/Probe.h"
#include "host/internal/traversal/PathStateSource.h"

namespace engine::connector {

// What a bootstrap client reports about itself.
struct BootstrapPublicStats {
  bool handshakeVerified = false;
  bool tlsVerified = false;
  // "stopped" once closed, else the transport's path-state word ("unavailable" when
  // it reports none).
  std::string transportState;
};

// A remote setup's way to the shop's onboarding interface before this device has a
// tunnel of its own: WireGuard in user space over the managed transport, and an HTTPS
// client pinned to the shop's certificates that reaches the shop's destination address
// through it. Thread-safe; requests may run in parallel.
class BootstrapClient {
 public:
  // From the bootstrap configuration JSON (at most 32768 bytes) and the 32-byte setup
  // device key, which the client does not keep beyond its transport's copy. Errors:
  // invalid_configuration, keychain_unavailable, invalid_peer,
  // probe_configuration_failed, the transport's error or the device's. The WireGuard
  // device runs with `device` as its options.
  static common::Result<std::shared_ptr<BootstrapClient>> NewBootstrapClient(halcyra::ByteSpan configuration,
                                                                            halcyra::ByteSpan key,
                                                                            wireguard::DeviceOptions device = {});
  ~BootstrapClient();  // closes
  BootstrapClient(const BootstrapClient&) = delete;
  BootstrapClient& operator=(const BootstrapClient&) = delete;

  // One onboarding request; it ends with the caller's context or when the client
  // closes. invalid_configuration for a refused path, body or method (nothing is
  // sent), employee_service_unavailable for a closed client, the connection, the pin
  // or the reply checks. Any status comes back as it is.
  common::Result<OnboardingReply> Request(const common::Context& context, std::string_view path,
                                          halcyra::ByteSpan body);
  BootstrapPublicStats PublicStats() const;
  bool HandshakeVerified() const { return probe_->HandshakeVerified(); }
  // Ends requests in flight and closes the device with its transport; once.
  void Close();

 private:
  BootstrapClient(std::unique_ptr<Probe> probe, std::shared_ptr<traversal::PathStateSource> pathState,
                  std::string httpsOrigin);

  std::unique_ptr<Probe> probe_;
  std::shared_ptr<traversal::PathStateSource> pathState_;  // null: "unavailable"
  const std::string httpsOrigin_;
  std::once_flag once_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool tlsVerified_ = false;
  const common::Context ctx_ = common::Context::background().withCancel();
};

}  // namespace engine::connector
