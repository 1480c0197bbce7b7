#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"

struct tcp_pcb;
struct pbuf;
struct netif;
struct ip_addr;

namespace engine::netstack {

// What a connection's lwIP callbacks and its users share. The pcb pointer is
// guarded by the core lock; everything else by `mutex_`, always taken after the
// core lock when both are held.
class TcpConnectionState {
 public:
  // Creates the pcb bound to the stack's interface and starts the handshake.
  // Core lock held. On failure leaves nothing behind.
  common::Status connect(struct netif* interface, const struct ip_addr& local, const struct ip_addr& remote,
                         std::uint16_t port);
  common::Status waitConnected(const common::Context& context);

  common::Result<std::size_t> read(const common::Context& context, std::span<std::uint8_t> buffer);
  common::Status write(const common::Context& context, std::span<const std::uint8_t> data);
  void shutdownWrite();  // core lock held
  // Lets the pcb go, gracefully or with a reset; later calls fail with `reason`.
  // Core lock held.
  void detach(bool reset, common::Error reason);

 private:
  static std::int8_t onConnected(void* arg, struct tcp_pcb* pcb, std::int8_t err);
  static std::int8_t onReceive(void* arg, struct tcp_pcb* pcb, struct pbuf* packet, std::int8_t err);
  static std::int8_t onSent(void* arg, struct tcp_pcb* pcb, std::uint16_t length);
  static void onError(void* arg, std::int8_t err);
  void fail(common::Error error);

  struct tcp_pcb* pcb_ = nullptr;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool connected_ = false;
  bool peerFinished_ = false;
  std::optional<common::Error> error_;
  std::vector<std::uint8_t> received_;
  std::size_t receivedOffset_ = 0;
  std::uint64_t sentEvents_ = 0;
};

}  // namespace engine::netstack
