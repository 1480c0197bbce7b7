#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "common/Bytes.h"
#include "host/internal/common/Channel.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpsrelay/Grant.h"
#include "host/internal/httpsrelay/RelayClient.h"
#include "host/internal/httpsrelay/RelayMessages.h"
#include "host/internal/traversal/FramedConnection.h"

namespace engine::httpsrelay {

// Frames over the relay: a push task sends what writes queue, a pull task fetches what
// reads take, and every reply renews the grant. The connection ends with the first failed
// exchange, its dialling context, an unrenewed grant's expiry, or Close.
class Conn final : public traversal::FramedConnection {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(std::shared_ptr<Client> api, traversal::IntroductionIdentity identity, std::string root, Grant grant,
       RelayRequest credential, const common::Context& context);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The check call, then both tasks; false (the connection stopped) when the check fails.
  bool start();

  // One frame; a longer frame than the buffer is consumed and fails with a short buffer.
  common::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Queues one frame (https_relay_unavailable for data that is no frame).
  common::Status write(halcyra::ByteSpan frame) override;
  // Stops both tasks, waits for them, then tells the service, under a limit of its own.
  void close() override;

  // A deadline of nullopt means none; a passed one ends waits with deadline_exceeded.
  void SetDeadline(std::optional<Clock::time_point> deadline);
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);

  static std::string LocalAddr() { return "<encrypted relay transport>"; }
  static std::string RemoteAddr() { return "<encrypted relay transport>"; }
  static constexpr const char* network = "https-relay";

  // The grant's expiry now (it moves with renewals).
  std::int64_t grantExpiresAt() const;

  friend std::ostream& operator<<(std::ostream& out, const Conn&) {
    return out << "<encrypted HTTPS relay connection>";
  }

 private:
  enum class Direction { read, write };
  template <typename Wait>
  common::Status waitWithDeadline(Direction direction, Wait wait);
  common::Result<RelayReply> exchange(std::string_view path, std::uint64_t sequence,
                                      std::vector<halcyra::Bytes> frames);
  common::Status accept(const traversal::IntroductionDocument& document);
  void push();
  void pull();
  void stop();

  const std::shared_ptr<Client> api_;
  const traversal::IntroductionIdentity identity_;
  const std::string root_;
  const RelayRequest credential_;

  mutable std::mutex mu_;
  Grant grant_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  common::Context deadlineChanged_;

  const common::Context context_;
  common::Channel<halcyra::Bytes> tx_{32};
  common::Channel<halcyra::Bytes> rx_{32};
  std::thread pushTask_;
  std::thread pullTask_;
  std::once_flag stopOnce_;
  std::once_flag closeOnce_;
};

}  // namespace engine::httpsrelay
