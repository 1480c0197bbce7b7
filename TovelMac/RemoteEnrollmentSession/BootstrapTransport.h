#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
#include "TovelMac/KeyStore/DeviceIdentity.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/RemoteEnrollmentSession/BootstrapEngine.h"
#include "TovelMac/Runtime/Task.h"
#include "common/Bytes.h"

namespace tovel {

// The application's handle on one bootstrap session of the engine: the short-lived
// tunnel through which a remote setup reaches the shop's onboarding interface. It
// exists only once the engine has started; it stops at most once, by stop() or when
// it goes. Its lock guards only the engine handle and is never held across an engine
// call; requests and stops run the blocking engine call on a thread of their own.
class BootstrapTransport final {
 public:
  static constexpr std::size_t maximumConfigurationSize = 32768;
  static constexpr std::size_t maximumBodySize = 4096;
  static constexpr std::size_t maximumReplySize = 65536;
  static constexpr std::size_t maximumStatisticsSize = 4096;

  struct Response {
    std::int64_t status = 0;
    halcyra::Bytes body;
  };

  // Writes the engine's configuration from the invitation, the setup offer's signed
  // admission and the two devices, lends the setup device's key to the engine's start
  // and keeps the handle. invalidConfiguration for a configuration over 32768 bytes
  // (before the key store is asked); keyUnavailable without the setup key;
  // staleObservation when the engine refuses to start.
  BootstrapTransport(const VerifiedRemoteInvitation& invitation, const SignedDocument& admission,
                     const DeviceIdentity& setup, const DeviceIdentity& device, const DeviceKeyStore& keys,
                     const BootstrapEngine& engine = BootstrapEngine::linked());
  BootstrapTransport(const BootstrapTransport&) = delete;
  BootstrapTransport& operator=(const BootstrapTransport&) = delete;
  // Stops a session still open, on the releasing thread.
  ~BootstrapTransport();

  // One onboarding request; the HTTP status comes back unchanged for the caller to
  // judge. invalidTransition once stopped or for a body over 4096 bytes (the engine is
  // not called); staleObservation when the engine gives no reply or a failure;
  // invalidConfiguration for a reply over 65536 bytes; a reply that does not decode
  // gives the decoder's error. A failed request leaves the session open.
  co::Task<Response> request(std::string path, std::optional<halcyra::Bytes> body = std::nullopt);

  // Closes the engine session; later calls do nothing.
  co::Task<void> stop();

  // The engine's public state reduced to "transportState", "handshakeVerified",
  // "tlsVerified" and "OSRoutesChanged"; the "stopped" or "unavailable" object when
  // there is none. Never fails.
  nlohmann::json stats() const;

  // The configuration text the engine starts from (eight keys).
  static std::string configurationText(const VerifiedRemoteInvitation& invitation, const SignedDocument& admission,
                                       const DeviceIdentity& setup, const DeviceIdentity& device);

 private:
  std::int32_t currentHandle() const;
  std::int32_t takeHandle();

  BootstrapEngine engine_;
  mutable std::mutex lock_;
  std::int32_t handle_ = 0;
};

}  // namespace tovel
