#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/Bytes.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/OneShotSignal.h"
#include "host/internal/traversal/FramedConnection.h"
#include "host/internal/traversal/IntroductionClient.h"
#include "host/internal/traversal/IntroductionIdentity.h"
#include "host/internal/traversal/PathStateSource.h"
#include "host/internal/traversal/Session.h"
#include "host/internal/wireguard/Bind.h"

namespace engine::traversal {

// What a dial step produced: the connection, and the ICE session of a direct path.
struct DialedConnection {
  std::shared_ptr<Session> session;
  std::shared_ptr<FramedConnection> connection;
};

using DialStep = std::function<common::Result<DialedConnection>(const common::Context&)>;

// The managed transport's two questions to the HTTPS relay.
using RelayAvailability = std::function<bool(const common::Context&)>;
using RelayDial = std::function<common::Result<std::shared_ptr<FramedConnection>>(const common::Context&)>;

// The limits of the fallback dial. Only tests shorten them.
struct FallbackTimings {
  std::chrono::milliseconds relayAvailabilityLimit{3000};
  // The direct attempt's share when a relay stands by.
  std::chrono::milliseconds directLimitWithRelay{25000};
};

// The fallback dial: the relay's availability, its dial, and the limits.
struct RelayFallback {
  RelayAvailability available;
  RelayDial dial;
  FallbackTimings timings;
};

// WireGuard's transport over exactly one connection that a dial step produces each time
// the bind opens: a direct ICE path, an HTTPS relay connection or a LAN socket. Every
// message crosses it as a frame; every peer has the fixed endpoint. What is sent before
// the connection exists is dropped, except the latest handshake initiation: it goes out
// as soon as the connection is there, so the first handshake need not wait for
// WireGuard's retransmission.
class IntroductionBind final : public wireguard::Bind,
                               public PathStateSource,
                               public std::enable_shared_from_this<IntroductionBind> {
 public:
  enum class Kind { introduced, local };

  // With a fallback, each open asks the relay first (3 s); with a relay the direct dial
  // gets 25 s before the relay dial takes over, without one it runs as long as the bind.
  IntroductionBind(Kind kind, DialStep dial, std::optional<RelayFallback> fallback = std::nullopt);
  ~IntroductionBind() override;  // closes
  IntroductionBind(const IntroductionBind&) = delete;
  IntroductionBind& operator=(const IntroductionBind&) = delete;

  wireguard::Result<wireguard::BindOpening> open(std::uint16_t port) override;
  wireguard::Status close() override;
  wireguard::Status setMark(std::uint32_t mark) override;
  wireguard::Status send(std::span<const std::span<const std::uint8_t>> packets,
                         const wireguard::Endpoint& endpoint) override;
  wireguard::Result<wireguard::Endpoint> parseEndpoint(std::string_view text) override;
  std::size_t batchSize() const override { return 1; }

  std::string publicState() const override;

 private:
  struct Dialling;

  wireguard::Result<std::size_t> receive(const std::shared_ptr<Dialling>& dialling,
                                         std::span<const std::span<std::uint8_t>> packets,
                                         std::span<std::size_t> sizes, std::span<wireguard::Endpoint> endpoints);
  void recordFailure(common::Error error);
  void runDial(const std::shared_ptr<Dialling>& dialling);
  common::Result<DialedConnection> fallbackDial(const common::Context& context);

  const Kind kind_;
  const DialStep dial_;
  const std::optional<RelayFallback> fallback_;

  mutable std::mutex mu_;
  bool open_ = false;
  bool closing_ = false;
  bool relay_ = false;
  std::shared_ptr<Dialling> dialling_;  // the context and signals of the latest open
  std::shared_ptr<FramedConnection> connection_;
  std::shared_ptr<Session> session_;
  std::optional<common::Error> err_;
  halcyra::Bytes heldInitiation_;  // the latest one sent before the connection existed
  std::thread dialTask_;
};

// The bind of a shop reached through its coordination service: each open runs an
// introduction (the root key must be a valid key, the private key 32 bytes).
common::Result<std::shared_ptr<IntroductionBind>> NewIntroductionBind(std::string_view origin,
                                                                      std::string_view rootKey,
                                                                      halcyra::ByteSpan privateKey,
                                                                      const IntroductionIdentity& identity);

// The same, with the HTTPS relay as fallback; both functions must be given.
common::Result<std::shared_ptr<IntroductionBind>> NewFallbackIntroductionBind(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey,
    RelayAvailability available, RelayDial relay, const IntroductionIdentity& identity);

// What the constructors above take besides their arguments; tests give short times and
// gathering inside their namespaces.
struct IntroductionBindSettings {
  IntroductionTimings introduction;
  FallbackTimings fallback;
  GatherFunction gather;  // Session::Gather when empty
};

common::Result<std::shared_ptr<IntroductionBind>> newIntroductionBind(std::string_view origin,
                                                                      std::string_view rootKey,
                                                                      halcyra::ByteSpan privateKey,
                                                                      const IntroductionIdentity& identity,
                                                                      IntroductionBindSettings settings);
common::Result<std::shared_ptr<IntroductionBind>> newFallbackIntroductionBind(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey, RelayAvailability available,
    RelayDial relay, const IntroductionIdentity& identity, IntroductionBindSettings settings);

}  // namespace engine::traversal
