#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "common/Bytes.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/netstack/NetError.h"

struct netif;
struct pbuf;

namespace engine::netstack {

class TcpConnection;
class TcpConnectionState;

// A user-space TCP/IP stack with one address: raw IP packets go in and come out,
// and TCP connections are dialled from that address. Stacks live side by side in
// one process; each sees only the packets addressed to it. Thread-safe.
class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static constexpr int mtu = 1280;
  // Packets the tunnel has not taken yet; beyond this the stack drops what it sends,
  // as a full link would, and TCP sends them again.
  static constexpr std::size_t outboundQueueLimit = 1024;

  static std::shared_ptr<Stack> create(const common::IPAddress& address);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const common::IPAddress& address() const { return address_; }

  // Packets the stack sends: blocks until at least one is waiting, then copies up to
  // packets.size() of them, packet i to packets[i].subspan(offset), length in
  // sizes[i]. A packet longer than its buffer is dropped (the count may then be
  // zero). Returns the count, or closedConnection once the stack is closed and
  // what it had queued has been read.
  common::Result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> packets,
                                          std::span<std::size_t> sizes, std::size_t offset);
  // One packet that arrived for the stack. Packets of the other family, malformed
  // ones and ones for another address are dropped; false once closed.
  bool writePacket(halcyra::ByteSpan packet);

  // A TCP connection from this stack's address to the target.
  common::Result<std::unique_ptr<TcpConnection>> dial(const common::Context& context, const common::IPAddress& target,
                                                      std::uint16_t port);

  // Resets every connection, unblocks every waiting call and detaches from lwIP.
  // Idempotent.
  void close();
  bool isClosed() const;

 private:
  friend class TcpConnection;
  friend struct StackHooks;
  explicit Stack(const common::IPAddress& address);
  bool attach();
  void emit(struct pbuf* packet);
  bool acceptsInbound(halcyra::ByteSpan packet) const;
  void abortBoundConnections();
  // Core lock held.
  void forget(TcpConnectionState* connection) { connections_.erase(connection); }

  const common::IPAddress address_;
  std::unique_ptr<struct netif> netif_;
  // Guarded by the lwIP core lock.
  bool attached_ = false;
  std::atomic<bool> closed_{false};
  std::unordered_set<TcpConnectionState*> connections_;

  mutable std::mutex outboundMutex_;
  std::condition_variable outboundReady_;
  std::deque<halcyra::Bytes> outbound_;
  bool outboundClosed_ = false;
};

}  // namespace engine::netstack
