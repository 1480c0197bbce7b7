#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host/internal/wireguard/Error.h"

namespace engine::wireguard {

enum class TunEvent {
  up,
  down,
  mtuUpdate,
};

// The device's side of the tunnel: raw IPv4 and IPv6 packets, no link header.
// Every packet buffer starts with `offset` bytes of headroom that the device keeps
// free for its own header (a TUN may write there, e.g. a packet-information prefix).
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Blocks until at least one packet is available, then places packet i at
  // packets[i].subspan(offset) and its length in sizes[i]; returns the count
  // (at most batchSize()). Error::closedConnection() once closed.
  virtual Result<std::size_t> read(std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                                   std::size_t offset) = 0;
  // Writes each packets[i].subspan(offset) as one IP packet; the headroom may be
  // overwritten. Returns how many were written before an error, or the error.
  // `checksumHolds` is empty or has one entry per packet, nonzero where the packet's TCP
  // checksum was summed and holds (offload::tcpChecksumValid), for a TUN that joins
  // TCP segments (joinsTcpSegments()); it sums only those without an entry.
  virtual Result<std::size_t> write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                                    std::span<const std::uint8_t> checksumHolds) = 0;
  // True when write() joins TCP segments and so needs each one's checksum verified:
  // the device then sums them where it opened them, on the threads that share the
  // work, rather than leave it to the one that writes.
  virtual bool joinsTcpSegments() const { return false; }
  virtual Result<int> mtu() = 0;
  virtual std::string name() const = 0;
  // The device installs one handler; a TUN calls it from any thread (never while the
  // device calls into the TUN from inside the handler). Call it with `up` once the
  // TUN carries packets.
  virtual void setEventHandler(std::function<void(TunEvent)> handler) = 0;
  // Unblocks read() and releases the TUN. Idempotent. read() may still hand over what
  // the TUN had queued (a user-space stack's resets), then reports closedConnection.
  virtual Status close() = 0;
  virtual std::size_t batchSize() const = 0;
};

}  // namespace engine::wireguard
