#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "host/internal/wireguard/AllowedIps.h"
#include "host/internal/wireguard/Clock.h"
#include "host/internal/wireguard/Cookie.h"
#include "host/internal/wireguard/Endpoint.h"
#include "host/internal/wireguard/Error.h"
#include "host/internal/wireguard/IndexTable.h"
#include "host/internal/wireguard/Keys.h"
#include "host/internal/wireguard/Peer.h"
#include "host/internal/wireguard/RateLimiter.h"

namespace engine::wireguard {

// Messages the core wants sent at once (handshakes, cookie replies, keepalives and
// packets that waited for a session). The bytes are valid only during the call.
class CoreOutput {
 public:
  virtual ~CoreOutput() = default;
  // True when the transport took the message.
  virtual bool send(const Endpoint& to, std::span<const std::uint8_t> message) = 0;
};

struct CoreOptions {
  // More handshake messages than this within one second put the device under load
  // for the next second: handshakes then need a valid mac2 (a cookie round trip).
  std::size_t underLoadHandshakesPerSecond = 128;
};

// A sealed transport message, in the caller's buffer, and where it goes.
struct Sealed {
  Endpoint endpoint;
  std::span<const std::uint8_t> message;
};

// A transport message authenticated and decrypted in place (by any thread), which
// still has to pass the replay filter and the session bookkeeping, in receive order.
struct Opened {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::uint64_t counter = 0;
  std::span<std::uint8_t> plaintext;
  std::size_t datagramSize = 0;
};

// An outgoing packet whose nonce, header and padding are in place: sealing it needs
// no lock, so it may run on any thread, but it must go out after the earlier ones.
struct Reserved {
  std::shared_ptr<Keypair> keypair;
  Endpoint endpoint;
  std::uint64_t nonce = 0;
  std::span<std::uint8_t> buffer;  // headroom, payload with its padding, tailroom
  std::size_t padded = 0;
};

// The protocol without I/O: it takes a datagram, an outgoing IP packet or a tick
// together with the current time, and says what to send or deliver. Thread-safe:
// the data path may run on several threads at once.
class ProtocolCore {
 public:
  // Headroom before an outgoing packet and room after it, for in-place sealing.
  static constexpr std::size_t headroom = 16;
  static constexpr std::size_t tailroom = 15 + 16;

  explicit ProtocolCore(CoreOptions options = {});
  ~ProtocolCore();

  // --- data path ---
  // An IP packet from the TUN side at buffer[headroom, headroom + length); buffer has
  // tailroom after it. Seals it in place and returns the message and the peer's
  // endpoint, or nullopt when the packet was dropped or waits for a handshake.
  std::optional<Sealed> seal(const Instant& now, std::span<std::uint8_t> buffer, std::size_t length,
                             CoreOutput& out);
  // seal() in two steps for sealing on other threads: reserve() in the order of the
  // packets (nonces follow it), then sealReserved() anywhere; the message is
  // buffer[0, headroom + padded + tag) when it returns true.
  std::optional<Reserved> reserve(const Instant& now, std::span<std::uint8_t> buffer, std::size_t length,
                                  CoreOutput& out);
  // reserve() of a batch in its order (packet i in buffers[i], lengths[i] long), into
  // reserved[i]. A run of packets to one peer takes the locks once and its nonces
  // with one atomic step.
  void reserveBatch(const Instant& now, std::span<const std::span<std::uint8_t>> buffers,
                    std::span<const std::size_t> lengths, std::span<std::optional<Reserved>> reserved, CoreOutput& out);
  static std::optional<std::span<const std::uint8_t>> sealReserved(const Reserved& reserved);
  // Transport messages of seal() and reserve() count as sent (the peer's txBytes) only
  // when the caller says that the transport took them: bytes of the keypair's peer.
  void countSent(const Keypair& keypair, std::size_t bytes) const;

  // receive() of a transport message in two steps: open() on any thread, then
  // accept() in receive order. accept() returns the IP packet to deliver, or an
  // empty span (replayed, a keepalive, a session gone meanwhile, a foreign source).
  std::optional<Opened> open(const Instant& now, std::span<std::uint8_t> datagram);
  std::span<std::uint8_t> accept(const Instant& now, const Endpoint& from, const Opened& opened, CoreOutput& out);
  // accept() of packets in receive order (packet i came from from[i]; none: nothing to
  // accept), into packets[i]. A run of packets of one peer takes the locks once.
  void acceptBatch(const Instant& now, std::span<const Endpoint> from, std::span<const std::optional<Opened>> opened,
                   std::span<std::span<std::uint8_t>> packets, CoreOutput& out);

  // A datagram from the bind. Returns the IP packet to deliver to the TUN side
  // (decrypted in place, inside `datagram`), or an empty span.
  std::span<std::uint8_t> receive(const Instant& now, const Endpoint& from, std::span<std::uint8_t> datagram,
                                  CoreOutput& out);
  // Runs every timer that is due.
  void tick(const Instant& now, CoreOutput& out);

  // --- lifecycle ---
  // Up: peers run and those with a persistent keepalive start a handshake. Down:
  // sessions and handshakes are dropped.
  void setUp(bool up, const Instant& now, CoreOutput& out);
  bool isUp() const;
  void sendKeepalivesToPeersWithCurrentKeypair(const Instant& now, CoreOutput& out);
  // Every peer's next send leaves from the address the routing table picks (the
  // system's addresses or routes changed).
  void forgetEndpointSources();
  // The MTU used for padding (0: pad to the block size only).
  void setMtu(int mtu);

  // --- configuration (the configuration text drives these) ---
  void setPrivateKey(const PrivateKey& key);
  std::optional<PrivateKey> privateKey() const;
  std::optional<PublicKey> publicKey() const;
  std::shared_ptr<Peer> findPeer(const PublicKey& key) const;
  // Error for our own public key.
  Result<std::shared_ptr<Peer>> addPeer(const PublicKey& key, const Instant& now, CoreOutput& out);
  void removePeer(const PublicKey& key);
  void removeAllPeers();
  std::vector<std::shared_ptr<Peer>> peers() const;  // in public-key order
  void setPresharedKey(Peer& peer, const PresharedKey& key);
  void setEndpoint(Peer& peer, const Endpoint& endpoint);
  void setPersistentKeepalive(Peer& peer, std::uint16_t seconds, const Instant& now, CoreOutput& out);
  void removeAllowedIps(const std::shared_ptr<Peer>& peer);
  void addAllowedIp(const std::shared_ptr<Peer>& peer, const IpPrefix& prefix);
  std::vector<IpPrefix> allowedIpsOf(const std::shared_ptr<Peer>& peer) const;

  // For tests and statistics.
  std::size_t indexCount() const { return indexes_.size(); }
  bool isUnderLoad(Nanos now) const;

 private:
  // All *Locked helpers run with the peer's mutex held.
  void sendHandshakeInitiationLocked(Peer& peer, bool isRetry, const Instant& now, CoreOutput& out);
  void sendKeepaliveLocked(Peer& peer, const Instant& now, CoreOutput& out);
  void sendStagedLocked(Peer& peer, const Instant& now, CoreOutput& out);
  void stagePacketLocked(Peer& peer, std::span<const std::uint8_t> packet);
  bool sealLocked(Peer& peer, Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length,
                  const Instant& now, std::span<const std::uint8_t>& message);
  // The nonce, header, padding and timers of sealLocked, without the encryption.
  bool reserveLocked(Peer& peer, Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length,
                     const Instant& now, std::uint64_t& nonce, std::size_t& padded);
  // The header and padding for a message under `nonce`; returns the padded length.
  std::size_t writeTransportHeader(const Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length,
                                   std::uint64_t nonce) const;
  // The timers after transport messages went out; `carriesData`: not only keepalives.
  void noteTransportSentLocked(Peer& peer, const Instant& now, bool carriesData);
  // reserve() for packets [begin, end) of a batch, all routed to `peer`; with mutex_ held.
  void reserveRunLocked(Peer& peer, const Instant& now, std::span<const std::span<std::uint8_t>> buffers,
                        std::span<const std::size_t> lengths, std::span<std::optional<Reserved>> reserved,
                        std::size_t begin, std::size_t end, CoreOutput& out);
  // accept()'s replay filter and session bookkeeping, with both locks held: true when
  // the packet carries something to deliver.
  bool admitLocked(Peer& peer, const Instant& now, const Endpoint& from, const Opened& opened, CoreOutput& out);
  // The IP packet inside a plaintext when its source routes to `peer`; with mutex_ held.
  std::span<std::uint8_t> routedFrom(const Peer& peer, std::span<std::uint8_t> plaintext) const;
  // reserve() of one packet once its peer is known, with both locks held.
  std::optional<Reserved> reserveOneLocked(Peer& peer, const Instant& now, std::span<std::uint8_t> buffer,
                                           std::size_t length, CoreOutput& out);
  void keepKeyFreshSendingLocked(Peer& peer, const Instant& now, CoreOutput& out);
  void keepKeyFreshReceivingLocked(Peer& peer, const Instant& now, CoreOutput& out);
  bool receivedWithKeypairLocked(Peer& peer, const std::shared_ptr<Keypair>& keypair);
  void zeroAndFlushAllLocked(Peer& peer);
  // Every keypair and the handshake in progress; what waits to be sent stays.
  void dropSessionsLocked(Peer& peer);
  void expireCurrentKeypairsLocked(Peer& peer, const Instant& now);
  void startPeerLocked(Peer& peer, const Instant& now, CoreOutput& out);
  void stopPeerLocked(Peer& peer);
  void deleteKeypair(std::shared_ptr<Keypair>& keypair);
  void timersLocked(Peer& peer, const Instant& now, CoreOutput& out);
  // Time gaps: no tick for longer than a session lives (the process stood still) or the
  // boot clock ahead of the monotonic one (the machine slept). Whichever thread first
  // meets the gap drops the sessions and starts one fresh handshake per peer; until the
  // first answer (or REKEY_TIMEOUT) initiations that arrive are the ones queued during
  // the gap, and go unanswered, since an answer to one would overwrite our fresh
  // handshake and hold the next initiation back for REKEY_TIMEOUT.
  bool inTimeGap(const Instant& now) const;
  void noteTick(const Instant& now);
  void catchUpAfterTimeGap(const Instant& now, CoreOutput& out);
  void restartAfterTimeGapLocked(Peer& peer, Nanos gapBegan, const Instant& now, CoreOutput& out);

  // Noise: message creation and consumption (Noise.cpp).
  bool createInitiationLocked(const std::shared_ptr<Peer>& peer, const Instant& now,
                              std::array<std::uint8_t, 148>& message);
  std::shared_ptr<Peer> consumeInitiation(std::span<const std::uint8_t> message, const Instant& now);
  bool createResponseLocked(const std::shared_ptr<Peer>& peer, std::array<std::uint8_t, 92>& message);
  std::shared_ptr<Peer> consumeResponse(std::span<const std::uint8_t> message);
  bool beginSymmetricSessionLocked(const std::shared_ptr<Peer>& peer, const Instant& now);

  void receiveHandshake(const Instant& now, const Endpoint& from, std::span<std::uint8_t> datagram,
                        std::uint32_t type, CoreOutput& out);
  std::span<std::uint8_t> receiveTransport(const Instant& now, const Endpoint& from,
                                           std::span<std::uint8_t> datagram, CoreOutput& out);
  void noteHandshakeArrival(Nanos now);

  struct Identity {
    PrivateKey privateKey;
    PublicKey publicKey{};
    bool set = false;
  };

  const CoreOptions options_;
  // Guards the identity, the peer map, allowed IPs, up and mtu; the data path takes
  // it shared, configuration exclusive. Taken before any peer's mutex.
  mutable std::shared_mutex mutex_;
  Identity identity_;
  std::map<PublicKey, std::shared_ptr<Peer>> peers_;
  AllowedIps<std::shared_ptr<Peer>> allowedIps_;
  bool up_ = false;
  int mtu_ = 0;
  std::mutex timeGapMutex_;
  std::atomic<std::int64_t> lastTick_{0};   // monotonic nanoseconds of the latest tick
  std::atomic<std::int64_t> lastDrift_{0};  // boot minus monotonic then
  std::atomic<std::int64_t> staleInitiationsUntil_{0};  // monotonic nanoseconds

  IndexTable indexes_;
  CookieChecker cookieChecker_;
  RateLimiter rateLimiter_;
  mutable std::mutex loadMutex_;
  Nanos loadWindowStart_{0};
  std::size_t loadWindowCount_ = 0;
  std::optional<Nanos> underLoadUntil_;
};

}  // namespace engine::wireguard
