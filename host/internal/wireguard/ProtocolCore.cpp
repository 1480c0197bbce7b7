#include "host/internal/wireguard/ProtocolCore.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/SecureRandom.h"
#include "host/internal/wireguard/Aead.h"
#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/X25519.h"

namespace engine::wireguard {
namespace {

thread_local aead::ChaChaPoly dataCipher;

Nanos jitter() {
  std::uint16_t random = 0;
  halcyra::fillSecureRandom(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
  auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(timing::rekeyTimeoutJitterMax).count();
  return std::chrono::milliseconds(random % maxMs);
}

bool keypairUsable(const Keypair& keypair, Nanos now) {
  return keypair.sendNonce.load(std::memory_order_relaxed) < timing::rejectAfterMessages &&
         now - keypair.created < timing::rejectAfterTime;
}

std::size_t paddedSize(std::size_t size, int mtu) {
  auto multiple = timing::paddingMultiple;
  if (mtu <= 0) return (size + multiple - 1) & ~(multiple - 1);
  std::size_t last = size;
  auto limit = static_cast<std::size_t>(mtu);
  if (last > limit) last %= limit;
  std::size_t padded = (last + multiple - 1) & ~(multiple - 1);
  if (padded > limit) padded = limit;
  return size + (padded - last);
}

// The IP destination of an outgoing packet, or an empty span for a packet that is
// neither IPv4 nor IPv6.
std::span<const std::uint8_t> destinationOf(std::span<const std::uint8_t> packet) {
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) return packet.subspan(16, 4);
  if (packet.size() >= 40 && (packet[0] >> 4) == 6) return packet.subspan(24, 16);
  return {};
}

}  // namespace

ProtocolCore::ProtocolCore(CoreOptions options) : options_(options) {}

ProtocolCore::~ProtocolCore() { removeAllPeers(); }

// ---------------------------------------------------------------- configuration

void ProtocolCore::setPrivateKey(const PrivateKey& key) {
  std::unique_lock lock(mutex_);
  if (identity_.set && identity_.privateKey.array() == key.array()) return;
  auto publicKey = key.isZero() ? std::nullopt : x25519::publicKey(key);
  // A peer with our own public key would be ourselves.
  if (publicKey) {
    if (auto self = peers_.find(*publicKey); self != peers_.end()) {
      auto peer = self->second;
      lock.unlock();
      removePeer(peer->publicKey);
      lock.lock();
    }
  }
  identity_.privateKey = key;
  identity_.set = publicKey.has_value();
  identity_.publicKey = publicKey.value_or(PublicKey{});
  if (identity_.set) cookieChecker_.init(identity_.publicKey);
  Instant now = clockNow();
  for (auto& [publicKeyOfPeer, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    if (!identity_.set || !x25519::sharedSecret(identity_.privateKey, peer->handshake.remoteStatic,
                                                peer->handshake.precomputedStaticStatic)) {
      peer->handshake.precomputedStaticStatic.clear();
    }
    expireCurrentKeypairsLocked(*peer, now);
  }
}

std::optional<PrivateKey> ProtocolCore::privateKey() const {
  std::shared_lock lock(mutex_);
  if (!identity_.set) return std::nullopt;
  return identity_.privateKey;
}

std::optional<PublicKey> ProtocolCore::publicKey() const {
  std::shared_lock lock(mutex_);
  if (!identity_.set) return std::nullopt;
  return identity_.publicKey;
}

std::shared_ptr<Peer> ProtocolCore::findPeer(const PublicKey& key) const {
  std::shared_lock lock(mutex_);
  auto found = peers_.find(key);
  return found == peers_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Peer>> ProtocolCore::addPeer(const PublicKey& key, const Instant& now, CoreOutput& out) {
  std::unique_lock lock(mutex_);
  if (identity_.set && key == identity_.publicKey) return Error::invalidArgument("peer has our own public key");
  if (auto found = peers_.find(key); found != peers_.end()) return found->second;
  if (peers_.size() >= (1u << 16)) return Error::invalidArgument("too many peers");
  auto peer = std::make_shared<Peer>(key);
  {
    std::lock_guard peerLock(peer->mutex);
    peer->handshake.remoteStatic = key;
    if (!identity_.set ||
        !x25519::sharedSecret(identity_.privateKey, key, peer->handshake.precomputedStaticStatic)) {
      peer->handshake.precomputedStaticStatic.clear();
    }
    // Never let a fresh peer's first initiation be refused by the rate guard.
    peer->handshake.lastSentHandshake = now.monotonic - timing::rekeyTimeout - std::chrono::seconds(1);
    if (up_) startPeerLocked(*peer, now, out);
  }
  peers_.emplace(key, peer);
  return peer;
}

void ProtocolCore::removePeer(const PublicKey& key) {
  std::unique_lock lock(mutex_);
  auto found = peers_.find(key);
  if (found == peers_.end()) return;
  auto peer = found->second;
  peers_.erase(found);
  allowedIps_.removeByOwner(peer);
  std::lock_guard peerLock(peer->mutex);
  stopPeerLocked(*peer);
}

void ProtocolCore::removeAllPeers() {
  std::unique_lock lock(mutex_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    stopPeerLocked(*peer);
  }
  peers_.clear();
  allowedIps_.clear();
}

std::vector<std::shared_ptr<Peer>> ProtocolCore::peers() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  return out;
}

void ProtocolCore::setPresharedKey(Peer& peer, const PresharedKey& key) {
  std::lock_guard lock(peer.mutex);
  peer.handshake.presharedKey = key;
}

void ProtocolCore::setEndpoint(Peer& peer, const Endpoint& endpoint) {
  std::lock_guard lock(peer.mutex);
  peer.endpoint = endpoint;
}

void ProtocolCore::setPersistentKeepalive(Peer& peer, std::uint16_t seconds, const Instant& now, CoreOutput& out) {
  std::shared_lock lock(mutex_);
  std::lock_guard peerLock(peer.mutex);
  bool wasOff = peer.persistentKeepaliveInterval == 0;
  peer.persistentKeepaliveInterval = seconds;
  // Turning it on starts the keepalives (and a handshake) right away.
  if (wasOff && seconds > 0 && up_ && peer.running) sendKeepaliveLocked(peer, now, out);
}

void ProtocolCore::removeAllowedIps(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mutex_);
  allowedIps_.removeByOwner(peer);
}

void ProtocolCore::addAllowedIp(const std::shared_ptr<Peer>& peer, const IpPrefix& prefix) {
  std::unique_lock lock(mutex_);
  allowedIps_.insert(prefix, peer);
}

std::vector<IpPrefix> ProtocolCore::allowedIpsOf(const std::shared_ptr<Peer>& peer) const {
  std::shared_lock lock(mutex_);
  return allowedIps_.prefixesOf(peer);
}

void ProtocolCore::setMtu(int mtu) {
  std::unique_lock lock(mutex_);
  mtu_ = mtu;
}

// ---------------------------------------------------------------- lifecycle

void ProtocolCore::setUp(bool up, const Instant& now, CoreOutput& out) {
  std::unique_lock lock(mutex_);
  if (up_ == up) return;
  up_ = up;
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    if (up) {
      startPeerLocked(*peer, now, out);
    } else {
      stopPeerLocked(*peer);
    }
  }
}

bool ProtocolCore::isUp() const {
  std::shared_lock lock(mutex_);
  return up_;
}

void ProtocolCore::startPeerLocked(Peer& peer, const Instant& now, CoreOutput& out) {
  if (peer.running) return;
  peer.running = true;
  peer.timers = {};
  if (peer.persistentKeepaliveInterval > 0) sendKeepaliveLocked(peer, now, out);
}

void ProtocolCore::stopPeerLocked(Peer& peer) {
  peer.running = false;
  peer.timers.stopAll();
  zeroAndFlushAllLocked(peer);
}

void ProtocolCore::sendKeepalivesToPeersWithCurrentKeypair(const Instant& now, CoreOutput& out) {
  std::shared_lock lock(mutex_);
  if (!up_) return;
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    if (peer->running && peer->current && keypairUsable(*peer->current, now.monotonic)) {
      sendKeepaliveLocked(*peer, now, out);
    }
  }
}

void ProtocolCore::forgetEndpointSources() {
  std::shared_lock lock(mutex_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    if (peer->endpoint) peer->endpoint->clearSrc();
  }
}

// ---------------------------------------------------------------- keypairs

void ProtocolCore::deleteKeypair(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  indexes_.remove(keypair->localIndex);
  keypair.reset();
}

void ProtocolCore::zeroAndFlushAllLocked(Peer& peer) {
  dropSessionsLocked(peer);
  peer.staged.clear();
}

void ProtocolCore::dropSessionsLocked(Peer& peer) {
  deleteKeypair(peer.previous);
  deleteKeypair(peer.current);
  deleteKeypair(peer.next);
  indexes_.remove(peer.handshake.localIndex);
  peer.handshake.clear();
}

void ProtocolCore::expireCurrentKeypairsLocked(Peer& peer, const Instant& now) {
  indexes_.remove(peer.handshake.localIndex);
  peer.handshake.clear();
  peer.handshake.lastSentHandshake = now.monotonic - timing::rekeyTimeout - std::chrono::seconds(1);
  if (peer.current) peer.current->sendNonce.store(timing::rejectAfterMessages);
  if (peer.next) peer.next->sendNonce.store(timing::rejectAfterMessages);
}

bool ProtocolCore::receivedWithKeypairLocked(Peer& peer, const std::shared_ptr<Keypair>& keypair) {
  if (!peer.next || peer.next != keypair) return false;
  deleteKeypair(peer.previous);
  peer.previous = std::move(peer.current);
  peer.current = std::move(peer.next);
  return true;
}

// ---------------------------------------------------------------- sending

void ProtocolCore::sendHandshakeInitiationLocked(Peer& peer, bool isRetry, const Instant& now, CoreOutput& out) {
  if (!isRetry) peer.timers.handshakeAttempts = 0;
  auto& last = peer.handshake.lastSentHandshake;
  if (last && now.monotonic - *last < timing::rekeyTimeout) return;
  last = now.monotonic;
  auto self = peer.shared_from_this();
  std::array<std::uint8_t, message::initiationSize> msg{};
  if (!createInitiationLocked(self, now, msg)) return;
  peer.cookies.addMacs(msg, now.monotonic);
  // Any authenticated packet sent or passing: the persistent keepalive restarts and
  // no keepalive is needed.
  if (peer.persistentKeepaliveInterval > 0) {
    peer.timers.persistentKeepalive = now.monotonic + std::chrono::seconds(peer.persistentKeepaliveInterval);
  }
  peer.timers.sendKeepalive.reset();
  if (peer.endpoint) {
    out.send(*peer.endpoint, msg);
    peer.txBytes += msg.size();
  }
  peer.timers.retransmitHandshake = now.monotonic + timing::rekeyTimeout + jitter();
}

void ProtocolCore::stagePacketLocked(Peer& peer, std::span<const std::uint8_t> packet) {
  if (!peer.running) return;
  if (peer.staged.size() >= timing::maxStagedPackets) peer.staged.pop_front();
  std::vector<std::uint8_t> buffer(headroom + packet.size() + tailroom);
  if (!packet.empty()) std::memcpy(buffer.data() + headroom, packet.data(), packet.size());
  buffer.resize(headroom + packet.size());
  peer.staged.push_back(std::move(buffer));
}

void ProtocolCore::sendKeepaliveLocked(Peer& peer, const Instant& now, CoreOutput& out) {
  if (peer.staged.empty() && peer.running) stagePacketLocked(peer, {});
  sendStagedLocked(peer, now, out);
}

bool ProtocolCore::reserveLocked(Peer& peer, Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length,
                                 const Instant& now, std::uint64_t& nonce, std::size_t& padded) {
  nonce = keypair.sendNonce.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= timing::rejectAfterMessages) {
    keypair.sendNonce.store(timing::rejectAfterMessages);
    return false;
  }
  padded = writeTransportHeader(keypair, buffer, length, nonce);
  noteTransportSentLocked(peer, now, length > 0);
  return true;
}

std::size_t ProtocolCore::writeTransportHeader(const Keypair& keypair, std::span<std::uint8_t> buffer,
                                               std::size_t length, std::uint64_t nonce) const {
  const std::size_t padded = paddedSize(length, mtu_);
  std::uint8_t* payload = buffer.data() + headroom;
  std::memset(payload + length, 0, padded - length);
  std::uint8_t* header = buffer.data();
  message::writeType(header, MessageType::transport);
  message::store32(header + message::transportReceiver, keypair.remoteIndex);
  message::store64(header + message::transportCounter, nonce);
  return padded;
}

void ProtocolCore::noteTransportSentLocked(Peer& peer, const Instant& now, bool carriesData) {
  if (peer.persistentKeepaliveInterval > 0) {
    peer.timers.persistentKeepalive = now.monotonic + std::chrono::seconds(peer.persistentKeepaliveInterval);
  }
  peer.timers.sendKeepalive.reset();
  if (carriesData && !peer.timers.newHandshake) {
    peer.timers.newHandshake = now.monotonic + timing::keepaliveTimeout + timing::rekeyTimeout + jitter();
  }
}

void ProtocolCore::countSent(const Keypair& keypair, std::size_t bytes) const {
  const auto entry = indexes_.lookup(keypair.localIndex);
  if (entry && entry->keypair.get() == &keypair) entry->peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::optional<std::span<const std::uint8_t>> ProtocolCore::sealReserved(const Reserved& reserved) {
  std::uint8_t* payload = reserved.buffer.data() + headroom;
  if (!dataCipher.seal(reserved.keypair->sendKey.span(), reserved.nonce, std::span(payload, reserved.padded), {},
                       payload)) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(reserved.buffer.data(), headroom + reserved.padded + aead::tagSize);
}

bool ProtocolCore::sealLocked(Peer& peer, Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length,
                              const Instant& now, std::span<const std::uint8_t>& messageOut) {
  std::uint64_t nonce = 0;
  std::size_t padded = 0;
  if (!reserveLocked(peer, keypair, buffer, length, now, nonce, padded)) return false;
  std::uint8_t* payload = buffer.data() + headroom;
  if (!dataCipher.seal(keypair.sendKey.span(), nonce, std::span(payload, padded), {}, payload)) return false;
  messageOut = std::span<const std::uint8_t>(buffer.data(), headroom + padded + aead::tagSize);
  return true;
}

void ProtocolCore::sendStagedLocked(Peer& peer, const Instant& now, CoreOutput& out) {
  if (peer.staged.empty()) return;
  auto keypair = peer.current;
  if (!keypair || !keypairUsable(*keypair, now.monotonic)) {
    sendHandshakeInitiationLocked(peer, false, now, out);
    return;
  }
  if (!peer.endpoint) return;  // kept until an endpoint is known
  while (!peer.staged.empty()) {
    auto& buffer = peer.staged.front();
    std::size_t length = buffer.size() - headroom;
    buffer.resize(headroom + length + tailroom);
    std::span<const std::uint8_t> msg;
    if (!sealLocked(peer, *keypair, buffer, length, now, msg)) {
      buffer.resize(headroom + length);
      sendHandshakeInitiationLocked(peer, false, now, out);
      return;
    }
    if (out.send(*peer.endpoint, msg)) peer.txBytes.fetch_add(msg.size(), std::memory_order_relaxed);
    peer.staged.pop_front();
  }
  keepKeyFreshSendingLocked(peer, now, out);
}

void ProtocolCore::keepKeyFreshSendingLocked(Peer& peer, const Instant& now, CoreOutput& out) {
  auto& keypair = peer.current;
  if (!keypair) return;
  std::uint64_t nonce = keypair->sendNonce.load(std::memory_order_relaxed);
  if (nonce > timing::rekeyAfterMessages ||
      (keypair->isInitiator && now.monotonic - keypair->created > timing::rekeyAfterTime)) {
    sendHandshakeInitiationLocked(peer, false, now, out);
  }
}

void ProtocolCore::keepKeyFreshReceivingLocked(Peer& peer, const Instant& now, CoreOutput& out) {
  if (peer.timers.sentLastMinuteHandshake) return;
  auto& keypair = peer.current;
  if (!keypair) return;
  if (keypair->isInitiator &&
      now.monotonic - keypair->created > timing::rejectAfterTime - timing::keepaliveTimeout - timing::rekeyTimeout) {
    peer.timers.sentLastMinuteHandshake = true;
    sendHandshakeInitiationLocked(peer, false, now, out);
  }
}

std::optional<Sealed> ProtocolCore::seal(const Instant& now, std::span<std::uint8_t> buffer, std::size_t length,
                                         CoreOutput& out) {
  auto reserved = reserve(now, buffer, length, out);
  if (!reserved) return std::nullopt;
  auto message = sealReserved(*reserved);
  if (!message) return std::nullopt;
  return Sealed{reserved->endpoint, *message};
}

std::optional<Reserved> ProtocolCore::reserve(const Instant& now, std::span<std::uint8_t> buffer, std::size_t length,
                                              CoreOutput& out) {
  std::optional<Reserved> reserved;
  const std::span<std::uint8_t> buffers[] = {buffer};
  const std::size_t lengths[] = {length};
  reserveBatch(now, buffers, lengths, std::span(&reserved, 1), out);
  return reserved;
}

void ProtocolCore::reserveBatch(const Instant& now, std::span<const std::span<std::uint8_t>> buffers,
                                std::span<const std::size_t> lengths, std::span<std::optional<Reserved>> reserved,
                                CoreOutput& out) {
  catchUpAfterTimeGap(now, out);
  const std::size_t count = std::min({buffers.size(), lengths.size(), reserved.size()});
  for (std::size_t i = 0; i < count; ++i) reserved[i].reset();
  std::shared_lock lock(mutex_);
  if (!up_) return;
  // The owner of each packet; consecutive packets to one address (a stream's segments)
  // need one lookup.
  std::span<const std::uint8_t> lastDestination;
  Peer* lastOwner = nullptr;
  const auto ownerOf = [&](std::size_t i) -> Peer* {
    if (lengths[i] > message::maxContentSize || buffers[i].size() < headroom + lengths[i] + tailroom) return nullptr;
    auto destination = destinationOf(buffers[i].subspan(headroom, lengths[i]));
    if (destination.empty()) return nullptr;
    if (lastOwner != nullptr && destination.size() == lastDestination.size() &&
        std::equal(destination.begin(), destination.end(), lastDestination.begin())) {
      return lastOwner;
    }
    const auto* owner = allowedIps_.lookup(destination);
    lastDestination = destination;
    lastOwner = owner == nullptr ? nullptr : owner->get();
    return lastOwner;
  };
  for (std::size_t i = 0; i < count;) {
    Peer* peer = ownerOf(i);
    std::size_t end = i + 1;
    if (peer == nullptr) {
      i = end;
      continue;
    }
    while (end < count && ownerOf(end) == peer) ++end;
    reserveRunLocked(*peer, now, buffers, lengths, reserved, i, end, out);
    i = end;
  }
}

void ProtocolCore::reserveRunLocked(Peer& peer, const Instant& now, std::span<const std::span<std::uint8_t>> buffers,
                                    std::span<const std::size_t> lengths, std::span<std::optional<Reserved>> reserved,
                                    std::size_t begin, std::size_t end, CoreOutput& out) {
  std::lock_guard peerLock(peer.mutex);
  if (!peer.running) return;
  std::size_t i = begin;
  auto keypair = peer.current;
  if (keypair && keypairUsable(*keypair, now.monotonic) && peer.staged.empty() && peer.endpoint) {
    // The run's nonces at once; those past the session's last go back.
    const std::uint64_t first = keypair->sendNonce.fetch_add(end - begin, std::memory_order_relaxed);
    bool carriesData = false;
    for (; i < end && first + (i - begin) < timing::rejectAfterMessages; ++i) {
      const std::uint64_t nonce = first + (i - begin);
      const std::size_t padded = writeTransportHeader(*keypair, buffers[i], lengths[i], nonce);
      reserved[i] = Reserved{keypair, *peer.endpoint, nonce, buffers[i], padded};
      carriesData = carriesData || lengths[i] > 0;
    }
    if (i > begin) noteTransportSentLocked(peer, now, carriesData);
    if (i < end) {
      keypair->sendNonce.store(timing::rejectAfterMessages);
      stagePacketLocked(peer, buffers[i].subspan(headroom, lengths[i]));
      sendHandshakeInitiationLocked(peer, false, now, out);
      ++i;
    } else {
      keepKeyFreshSendingLocked(peer, now, out);
    }
  }
  // Whatever could not take the quick way goes one at a time, in order.
  for (; i < end; ++i) reserved[i] = reserveOneLocked(peer, now, buffers[i], lengths[i], out);
}

std::optional<Reserved> ProtocolCore::reserveOneLocked(Peer& peer, const Instant& now, std::span<std::uint8_t> buffer,
                                                       std::size_t length, CoreOutput& out) {
  auto packet = buffer.subspan(headroom, length);
  auto keypair = peer.current;
  // Without a usable session the packet waits, and so does everything queued
  // before it, so that order is kept.
  if (!keypair || !keypairUsable(*keypair, now.monotonic) || !peer.staged.empty()) {
    stagePacketLocked(peer, packet);
    sendStagedLocked(peer, now, out);
    return std::nullopt;
  }
  if (!peer.endpoint) return std::nullopt;
  Reserved reserved{keypair, *peer.endpoint, 0, buffer, 0};
  if (!reserveLocked(peer, *keypair, buffer, length, now, reserved.nonce, reserved.padded)) {
    stagePacketLocked(peer, packet);
    sendHandshakeInitiationLocked(peer, false, now, out);
    return std::nullopt;
  }
  keepKeyFreshSendingLocked(peer, now, out);
  return reserved;
}

// ---------------------------------------------------------------- receiving

bool ProtocolCore::isUnderLoad(Nanos now) const {
  std::lock_guard lock(loadMutex_);
  return underLoadUntil_ && now < *underLoadUntil_;
}

void ProtocolCore::noteHandshakeArrival(Nanos now) {
  std::lock_guard lock(loadMutex_);
  if (now - loadWindowStart_ >= std::chrono::seconds(1)) {
    loadWindowStart_ = now;
    loadWindowCount_ = 0;
  }
  if (++loadWindowCount_ > options_.underLoadHandshakesPerSecond) underLoadUntil_ = now + std::chrono::seconds(1);
}

std::span<std::uint8_t> ProtocolCore::receive(const Instant& now, const Endpoint& from,
                                              std::span<std::uint8_t> datagram, CoreOutput& out) {
  std::uint32_t type = message::classify(datagram);
  switch (type) {
    case 1:
    case 2:
    case 3:
      catchUpAfterTimeGap(now, out);
      receiveHandshake(now, from, datagram, type, out);
      return {};
    case 4:
      return receiveTransport(now, from, datagram, out);
    default:
      return {};
  }
}

void ProtocolCore::receiveHandshake(const Instant& now, const Endpoint& from, std::span<std::uint8_t> datagram,
                                    std::uint32_t type, CoreOutput& out) {
  if (type == static_cast<std::uint32_t>(MessageType::cookieReply)) {
    auto entry = indexes_.lookup(message::load32(datagram.data() + message::cookieReceiver));
    if (!entry) return;
    std::lock_guard lock(entry->peer->mutex);
    if (entry->peer->running) entry->peer->cookies.consumeReply(datagram, now.monotonic);
    return;
  }
  std::shared_lock lock(mutex_);
  if (!up_ || !identity_.set) return;
  if (!cookieChecker_.checkMac1(datagram)) return;
  noteHandshakeArrival(now.monotonic);
  if (isUnderLoad(now.monotonic)) {
    std::array<std::uint8_t, Endpoint::maxBytes> sourceBuffer{};
    auto source = from.dstToBytes(sourceBuffer);
    if (!cookieChecker_.checkMac2(datagram, source, now.monotonic)) {
      std::array<std::uint8_t, message::cookieReplySize> reply{};
      if (cookieChecker_.createReply(datagram, message::load32(datagram.data() + message::senderOffset), source,
                                     now.monotonic, reply)) {
        out.send(from, reply);
      }
      return;
    }
    if (!rateLimiter_.allow(from.dstIP(), now.monotonic)) return;
  }

  if (type == static_cast<std::uint32_t>(MessageType::initiation)) {
    if (now.monotonic.count() < staleInitiationsUntil_.load(std::memory_order_relaxed)) return;
    auto peer = consumeInitiation(datagram, now);
    if (!peer) return;
    std::lock_guard peerLock(peer->mutex);
    peer->rxBytes += datagram.size();
    if (peer->persistentKeepaliveInterval > 0) {
      peer->timers.persistentKeepalive = now.monotonic + std::chrono::seconds(peer->persistentKeepaliveInterval);
    }
    peer->timers.newHandshake.reset();
    peer->endpoint = from;
    peer->handshake.lastSentHandshake = now.monotonic;
    std::array<std::uint8_t, message::responseSize> response{};
    if (!createResponseLocked(peer, response)) return;
    peer->cookies.addMacs(response, now.monotonic);
    if (!beginSymmetricSessionLocked(peer, now)) return;
    peer->timers.zeroKeyMaterial = now.monotonic + timing::rejectAfterTime * 3;
    peer->timers.sendKeepalive.reset();
    out.send(from, response);
    peer->txBytes += response.size();
    return;
  }

  auto peer = consumeResponse(datagram);
  if (!peer) return;
  std::lock_guard peerLock(peer->mutex);
  peer->rxBytes += datagram.size();
  peer->endpoint = from;
  if (peer->persistentKeepaliveInterval > 0) {
    peer->timers.persistentKeepalive = now.monotonic + std::chrono::seconds(peer->persistentKeepaliveInterval);
  }
  peer->timers.newHandshake.reset();
  if (!beginSymmetricSessionLocked(peer, now)) return;
  staleInitiationsUntil_.store(0, std::memory_order_relaxed);
  peer->timers.zeroKeyMaterial = now.monotonic + timing::rejectAfterTime * 3;
  peer->timers.retransmitHandshake.reset();
  peer->timers.handshakeAttempts = 0;
  peer->timers.sentLastMinuteHandshake = false;
  peer->lastHandshakeWall = now.wall;
  sendKeepaliveLocked(*peer, now, out);
}

std::span<std::uint8_t> ProtocolCore::receiveTransport(const Instant& now, const Endpoint& from,
                                                       std::span<std::uint8_t> datagram, CoreOutput& out) {
  auto opened = open(now, datagram);
  if (!opened) return {};
  return accept(now, from, *opened, out);
}

std::optional<Opened> ProtocolCore::open(const Instant& now, std::span<std::uint8_t> datagram) {
  if (message::classify(datagram) != static_cast<std::uint32_t>(MessageType::transport)) return std::nullopt;
  auto entry = indexes_.lookup(message::load32(datagram.data() + message::transportReceiver));
  if (!entry || !entry->keypair) return std::nullopt;
  Keypair& keypair = *entry->keypair;
  if (now.monotonic - keypair.created >= timing::rejectAfterTime) return std::nullopt;
  std::uint64_t counter = message::load64(datagram.data() + message::transportCounter);
  auto ciphertext = datagram.subspan(message::transportHeaderSize);
  std::uint8_t* plaintext = datagram.data() + message::transportHeaderSize;
  if (!dataCipher.open(keypair.receiveKey.span(), counter, ciphertext, {}, plaintext)) return std::nullopt;
  return Opened{std::move(entry->peer), std::move(entry->keypair), counter,
                std::span(plaintext, ciphertext.size() - aead::tagSize), datagram.size()};
}

std::span<std::uint8_t> ProtocolCore::accept(const Instant& now, const Endpoint& from, const Opened& opened,
                                             CoreOutput& out) {
  // Held throughout: a handshake that this packet triggers reads the identity.
  std::shared_lock lock(mutex_);
  Peer& peer = *opened.peer;
  {
    std::lock_guard peerLock(peer.mutex);
    if (!admitLocked(peer, now, from, opened, out)) return {};
  }
  return routedFrom(peer, opened.plaintext);
}

void ProtocolCore::acceptBatch(const Instant& now, std::span<const Endpoint> from,
                               std::span<const std::optional<Opened>> opened, std::span<std::span<std::uint8_t>> packets,
                               CoreOutput& out) {
  const std::size_t count = std::min({from.size(), opened.size(), packets.size()});
  std::shared_lock lock(mutex_);
  for (std::size_t i = 0; i < count;) {
    packets[i] = {};
    if (!opened[i]) {
      ++i;
      continue;
    }
    Peer& peer = *opened[i]->peer;
    std::size_t end = i + 1;
    while (end < count && (!opened[end] || opened[end]->peer.get() == &peer)) ++end;
    {
      std::lock_guard peerLock(peer.mutex);
      for (std::size_t k = i; k < end; ++k) {
        const bool admitted = opened[k] && admitLocked(peer, now, from[k], *opened[k], out);
        packets[k] = admitted ? opened[k]->plaintext : std::span<std::uint8_t>();
      }
    }
    for (std::size_t k = i; k < end; ++k) {
      if (!packets[k].empty()) packets[k] = routedFrom(peer, packets[k]);
    }
    i = end;
  }
}

bool ProtocolCore::admitLocked(Peer& peer, const Instant& now, const Endpoint& from, const Opened& opened,
                               CoreOutput& out) {
  if (!peer.running) return false;
  // The session may have been dropped since the packet was opened.
  const auto& keypair = opened.keypair;
  if (keypair != peer.current && keypair != peer.previous && keypair != peer.next) return false;
  if (!keypair->replay.validate(opened.counter, timing::rejectAfterMessages)) return false;
  peer.endpoint = from;
  if (receivedWithKeypairLocked(peer, keypair)) {
    peer.timers.retransmitHandshake.reset();
    peer.timers.handshakeAttempts = 0;
    peer.timers.sentLastMinuteHandshake = false;
    peer.lastHandshakeWall = now.wall;
    sendStagedLocked(peer, now, out);
  }
  keepKeyFreshReceivingLocked(peer, now, out);
  if (peer.persistentKeepaliveInterval > 0) {
    peer.timers.persistentKeepalive = now.monotonic + std::chrono::seconds(peer.persistentKeepaliveInterval);
  }
  peer.timers.newHandshake.reset();
  peer.rxBytes.fetch_add(opened.datagramSize, std::memory_order_relaxed);
  if (opened.plaintext.empty()) return false;  // a keepalive
  if (!peer.timers.sendKeepalive) {
    peer.timers.sendKeepalive = now.monotonic + timing::keepaliveTimeout;
  } else {
    peer.timers.needAnotherKeepalive = true;
  }
  return true;
}

std::span<std::uint8_t> ProtocolCore::routedFrom(const Peer& peer, std::span<std::uint8_t> plaintext) const {
  // The inner packet must be IP, fit its own length field, and come from an
  // address that cryptokey routing gives to this very peer.
  const std::size_t length = plaintext.size();
  std::span<std::uint8_t> packet = plaintext;
  std::span<const std::uint8_t> source;
  if (length >= 20 && (packet[0] >> 4) == 4) {
    std::size_t total = std::size_t(packet[2]) << 8 | packet[3];
    if (total < 20 || total > length) return {};
    packet = packet.first(total);
    source = packet.subspan(12, 4);
  } else if (length >= 40 && (packet[0] >> 4) == 6) {
    std::size_t total = (std::size_t(packet[4]) << 8 | packet[5]) + 40;
    if (total > length) return {};
    packet = packet.first(total);
    source = packet.subspan(8, 16);
  } else {
    return {};
  }
  const auto* owner = allowedIps_.lookup(source);
  if (owner == nullptr || owner->get() != &peer) return {};
  return packet;
}

// ---------------------------------------------------------------- timers

bool ProtocolCore::inTimeGap(const Instant& now) const {
  const auto last = lastTick_.load(std::memory_order_acquire);
  if (last == 0) return false;
  if (now.monotonic.count() - last > timing::rejectAfterTime.count()) return true;
  return now.boot.count() != 0 &&
         (now.boot - now.monotonic).count() - lastDrift_.load(std::memory_order_relaxed) > timing::suspendDrift.count();
}

void ProtocolCore::catchUpAfterTimeGap(const Instant& now, CoreOutput& out) {
  if (!inTimeGap(now)) return;
  Nanos gapBegan{0};
  {
    std::lock_guard gap(timeGapMutex_);
    if (!inTimeGap(now)) return;
    gapBegan = Nanos(lastTick_.load(std::memory_order_relaxed));
    // The window first: a thread that sees the new tick sees it too.
    staleInitiationsUntil_.store((now.monotonic + timing::rekeyTimeout).count(), std::memory_order_relaxed);
    noteTick(now);
  }
  std::shared_lock lock(mutex_);
  if (!up_) return;
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    if (peer->running) restartAfterTimeGapLocked(*peer, gapBegan, now, out);
  }
}

void ProtocolCore::restartAfterTimeGapLocked(Peer& peer, Nanos gapBegan, const Instant& now, CoreOutput& out) {
  const bool wanted = peer.current || !peer.staged.empty() || peer.persistentKeepaliveInterval > 0;
  // An initiation that another thread sent since the gap is the fresh one: a second this
  // soon would be dropped by the peer's flood protection (wireguard-go consumes no
  // initiation of a peer within HandshakeInitationRate of the last), and its answer to
  // the first would find no handshake here.
  const auto& handshake = peer.handshake;
  const bool freshSent = handshake.state == HandshakeState::initiationCreated && handshake.lastSentHandshake &&
                         *handshake.lastSentHandshake > gapBegan;
  const auto retransmit = peer.timers.retransmitHandshake;
  // Every other timer was set before the gap.
  peer.timers.stopAll();
  if (freshSent) {
    deleteKeypair(peer.previous);
    deleteKeypair(peer.current);
    deleteKeypair(peer.next);
    peer.timers.retransmitHandshake = retransmit;
    return;
  }
  // The sessions died in the gap at the peer, if not already here; what waits to be sent
  // stays for the new one. The last initiation lies before the gap too, so REKEY_TIMEOUT
  // does not hold the fresh one.
  dropSessionsLocked(peer);
  peer.timers.handshakeAttempts = 0;
  peer.handshake.lastSentHandshake.reset();
  if (wanted) sendHandshakeInitiationLocked(peer, false, now, out);
}

void ProtocolCore::noteTick(const Instant& now) {
  lastDrift_.store((now.boot - now.monotonic).count(), std::memory_order_relaxed);
  lastTick_.store(now.monotonic.count(), std::memory_order_release);
}

void ProtocolCore::tick(const Instant& now, CoreOutput& out) {
  catchUpAfterTimeGap(now, out);
  noteTick(now);
  std::shared_lock lock(mutex_);
  if (!up_) return;
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    if (peer->running) timersLocked(*peer, now, out);
  }
}

void ProtocolCore::timersLocked(Peer& peer, const Instant& now, CoreOutput& out) {
  auto due = [&](std::optional<Nanos>& deadline) {
    if (!deadline || now.monotonic < *deadline) return false;
    deadline.reset();
    return true;
  };
  PeerTimers& t = peer.timers;
  if (due(t.retransmitHandshake)) {
    if (t.handshakeAttempts > timing::maxTimerHandshakes) {
      // Give up for now: drop what waited and let the keys expire.
      t.sendKeepalive.reset();
      peer.staged.clear();
      if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now.monotonic + timing::rejectAfterTime * 3;
    } else {
      ++t.handshakeAttempts;
      if (peer.endpoint) peer.endpoint->clearSrc();
      sendHandshakeInitiationLocked(peer, true, now, out);
    }
  }
  if (due(t.sendKeepalive)) {
    sendKeepaliveLocked(peer, now, out);
    if (t.needAnotherKeepalive) {
      t.needAnotherKeepalive = false;
      t.sendKeepalive = now.monotonic + timing::keepaliveTimeout;
    }
  }
  if (due(t.newHandshake)) {
    if (peer.endpoint) peer.endpoint->clearSrc();
    sendHandshakeInitiationLocked(peer, false, now, out);
  }
  if (due(t.zeroKeyMaterial)) zeroAndFlushAllLocked(peer);
  if (due(t.persistentKeepalive) && peer.persistentKeepaliveInterval > 0) sendKeepaliveLocked(peer, now, out);
}

}  // namespace engine::wireguard
