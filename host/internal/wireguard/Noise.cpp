// Noise_IKpsk2 as the protocol fixes it: message creation and consumption, and the
// session keys that a finished handshake yields.
#include <cstring>
#include <string_view>

#include "host/internal/wireguard/Aead.h"
#include "host/internal/wireguard/Blake2s.h"
#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/ProtocolCore.h"
#include "host/internal/wireguard/X25519.h"

namespace engine::wireguard {
namespace {

std::span<const std::uint8_t> text(std::string_view value) {
  return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

struct InitialState {
  SymmetricKey chainKey;
  SymmetricKey hash;
};

const InitialState& initialState() {
  static const InitialState state = [] {
    InitialState s;
    auto chain = blake2s::hash({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    s.chainKey = SymmetricKey(std::span<const std::uint8_t, 32>(chain));
    auto hash = blake2s::hash({chain, text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
    s.hash = SymmetricKey(std::span<const std::uint8_t, 32>(hash));
    return s;
  }();
  return state;
}

void mixHash(SymmetricKey& hash, std::span<const std::uint8_t> data) {
  auto next = blake2s::hash({hash.span(), data});
  hash = SymmetricKey(std::span<const std::uint8_t, 32>(next));
}

void mixKey(SymmetricKey& chainKey, std::span<const std::uint8_t> data) {
  SymmetricKey next;
  blake2s::kdf(chainKey.span(), data, &next, nullptr, nullptr);
  chainKey = next;
}

thread_local aead::ChaChaPoly handshakeCipher;

}  // namespace

bool ProtocolCore::createInitiationLocked(const std::shared_ptr<Peer>& peerPointer, const Instant& now,
                                          std::array<std::uint8_t, 148>& msg) {
  Peer& peer = *peerPointer;
  Handshake& hs = peer.handshake;
  if (!identity_.set || hs.precomputedStaticStatic.isZero()) return false;
  const auto& initial = initialState();
  hs.hash = initial.hash;
  hs.chainKey = initial.chainKey;
  hs.localEphemeral = x25519::generatePrivateKey();
  indexes_.remove(hs.localIndex);
  hs.localIndex = indexes_.newIndexForHandshake(peerPointer);

  msg.fill(0);
  message::writeType(msg.data(), MessageType::initiation);
  message::store32(msg.data() + message::senderOffset, hs.localIndex);
  mixHash(hs.hash, hs.remoteStatic);
  auto ephemeral = x25519::publicKey(hs.localEphemeral);
  if (!ephemeral) return false;
  std::memcpy(msg.data() + message::initiationEphemeral, ephemeral->data(), 32);
  mixKey(hs.chainKey, *ephemeral);
  mixHash(hs.hash, *ephemeral);

  SymmetricKey shared, key;
  if (!x25519::sharedSecret(hs.localEphemeral, hs.remoteStatic, shared)) return false;
  blake2s::kdf(hs.chainKey.span(), shared.span(), &hs.chainKey, &key, nullptr);
  handshakeCipher.seal(key.span(), 0, identity_.publicKey, hs.hash.span(), msg.data() + message::initiationStatic);
  mixHash(hs.hash, std::span(msg.data() + message::initiationStatic, 48));

  blake2s::kdf(hs.chainKey.span(), hs.precomputedStaticStatic.span(), &hs.chainKey, &key, nullptr);
  auto timestamp = tai64n(now.wall);
  handshakeCipher.seal(key.span(), 0, timestamp, hs.hash.span(), msg.data() + message::initiationTimestamp);
  mixHash(hs.hash, std::span(msg.data() + message::initiationTimestamp, 28));
  hs.state = HandshakeState::initiationCreated;
  return true;
}

std::shared_ptr<Peer> ProtocolCore::consumeInitiation(std::span<const std::uint8_t> msg, const Instant& now) {
  if (!identity_.set) return nullptr;
  const auto& initial = initialState();
  SymmetricKey hash = initial.hash;
  SymmetricKey chainKey = initial.chainKey;
  mixHash(hash, identity_.publicKey);
  PublicKey ephemeral{};
  std::memcpy(ephemeral.data(), msg.data() + message::initiationEphemeral, 32);
  mixHash(hash, ephemeral);
  mixKey(chainKey, ephemeral);

  SymmetricKey shared, key;
  if (!x25519::sharedSecret(identity_.privateKey, ephemeral, shared)) return nullptr;
  blake2s::kdf(chainKey.span(), shared.span(), &chainKey, &key, nullptr);
  PublicKey peerKey{};
  if (!handshakeCipher.open(key.span(), 0, msg.subspan(message::initiationStatic, 48), hash.span(), peerKey.data())) {
    return nullptr;
  }
  mixHash(hash, msg.subspan(message::initiationStatic, 48));

  auto found = peers_.find(peerKey);
  if (found == peers_.end()) return nullptr;
  std::shared_ptr<Peer> peer = found->second;
  std::lock_guard lock(peer->mutex);
  if (!peer->running) return nullptr;
  Handshake& hs = peer->handshake;
  if (hs.precomputedStaticStatic.isZero()) return nullptr;
  blake2s::kdf(chainKey.span(), hs.precomputedStaticStatic.span(), &chainKey, &key, nullptr);
  Tai64n timestamp{};
  if (!handshakeCipher.open(key.span(), 0, msg.subspan(message::initiationTimestamp, 28), hash.span(),
                            timestamp.data())) {
    return nullptr;
  }
  mixHash(hash, msg.subspan(message::initiationTimestamp, 28));

  // A timestamp not after the last one is a replay; initiations closer together than
  // the handshake rate are a flood.
  if (!tai64nAfter(timestamp, hs.lastTimestamp)) return nullptr;
  if (hs.lastInitiationConsumption && now.monotonic - *hs.lastInitiationConsumption <= timing::handshakeInitiationRate) {
    return nullptr;
  }
  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = message::load32(msg.data() + message::senderOffset);
  hs.remoteEphemeral = ephemeral;
  hs.lastTimestamp = timestamp;
  hs.lastInitiationConsumption = now.monotonic;
  hs.state = HandshakeState::initiationConsumed;
  return peer;
}

bool ProtocolCore::createResponseLocked(const std::shared_ptr<Peer>& peerPointer, std::array<std::uint8_t, 92>& msg) {
  Handshake& hs = peerPointer->handshake;
  if (hs.state != HandshakeState::initiationConsumed) return false;
  indexes_.remove(hs.localIndex);
  hs.localIndex = indexes_.newIndexForHandshake(peerPointer);

  msg.fill(0);
  message::writeType(msg.data(), MessageType::response);
  message::store32(msg.data() + message::senderOffset, hs.localIndex);
  message::store32(msg.data() + message::responseReceiver, hs.remoteIndex);
  hs.localEphemeral = x25519::generatePrivateKey();
  auto ephemeral = x25519::publicKey(hs.localEphemeral);
  if (!ephemeral) return false;
  std::memcpy(msg.data() + message::responseEphemeral, ephemeral->data(), 32);
  mixHash(hs.hash, *ephemeral);
  mixKey(hs.chainKey, *ephemeral);

  SymmetricKey shared;
  if (!x25519::sharedSecret(hs.localEphemeral, hs.remoteEphemeral, shared)) return false;
  mixKey(hs.chainKey, shared.span());
  if (!x25519::sharedSecret(hs.localEphemeral, hs.remoteStatic, shared)) return false;
  mixKey(hs.chainKey, shared.span());

  SymmetricKey tau, key;
  blake2s::kdf(hs.chainKey.span(), hs.presharedKey.span(), &hs.chainKey, &tau, &key);
  mixHash(hs.hash, tau.span());
  handshakeCipher.seal(key.span(), 0, {}, hs.hash.span(), msg.data() + message::responseEmpty);
  mixHash(hs.hash, std::span(msg.data() + message::responseEmpty, 16));
  hs.state = HandshakeState::responseCreated;
  return true;
}

std::shared_ptr<Peer> ProtocolCore::consumeResponse(std::span<const std::uint8_t> msg) {
  auto entry = indexes_.lookup(message::load32(msg.data() + message::responseReceiver));
  if (!entry || entry->keypair || !identity_.set) return nullptr;
  std::shared_ptr<Peer> peer = entry->peer;
  std::lock_guard lock(peer->mutex);
  Handshake& hs = peer->handshake;
  if (hs.state != HandshakeState::initiationCreated) return nullptr;

  SymmetricKey hash = hs.hash;
  SymmetricKey chainKey = hs.chainKey;
  PublicKey ephemeral{};
  std::memcpy(ephemeral.data(), msg.data() + message::responseEphemeral, 32);
  mixHash(hash, ephemeral);
  mixKey(chainKey, ephemeral);
  SymmetricKey shared;
  if (!x25519::sharedSecret(hs.localEphemeral, ephemeral, shared)) return nullptr;
  mixKey(chainKey, shared.span());
  if (!x25519::sharedSecret(identity_.privateKey, ephemeral, shared)) return nullptr;
  mixKey(chainKey, shared.span());
  SymmetricKey tau, key;
  blake2s::kdf(chainKey.span(), hs.presharedKey.span(), &chainKey, &tau, &key);
  mixHash(hash, tau.span());
  std::uint8_t nothing = 0;
  if (!handshakeCipher.open(key.span(), 0, msg.subspan(message::responseEmpty, 16), hash.span(), &nothing)) {
    return nullptr;
  }
  mixHash(hash, msg.subspan(message::responseEmpty, 16));

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = message::load32(msg.data() + message::senderOffset);
  hs.state = HandshakeState::responseConsumed;
  hs.localEphemeral.clear();
  return peer;
}

bool ProtocolCore::beginSymmetricSessionLocked(const std::shared_ptr<Peer>& peerPointer, const Instant& now) {
  Peer& peer = *peerPointer;
  Handshake& hs = peer.handshake;
  auto keypair = std::make_shared<Keypair>();
  if (hs.state == HandshakeState::responseConsumed) {
    blake2s::kdf(hs.chainKey.span(), {}, &keypair->sendKey, &keypair->receiveKey, nullptr);
    keypair->isInitiator = true;
  } else if (hs.state == HandshakeState::responseCreated) {
    blake2s::kdf(hs.chainKey.span(), {}, &keypair->receiveKey, &keypair->sendKey, nullptr);
    keypair->isInitiator = false;
  } else {
    return false;
  }
  keypair->created = now.monotonic;
  keypair->localIndex = hs.localIndex;
  keypair->remoteIndex = hs.remoteIndex;
  hs.chainKey.clear();
  hs.hash.clear();
  hs.localEphemeral.clear();
  hs.state = HandshakeState::zeroed;
  indexes_.swapIndexForKeypair(hs.localIndex, keypair);
  hs.localIndex = 0;

  // The initiator may use the session at once; the responder only once the initiator
  // has shown it has the keys (its first transport message), so the new keypair
  // waits as `next`.
  if (keypair->isInitiator) {
    if (peer.next) {
      auto old = std::move(peer.previous);
      deleteKeypair(old);
      peer.previous = std::move(peer.next);
      deleteKeypair(peer.current);
    } else {
      deleteKeypair(peer.previous);
      peer.previous = std::move(peer.current);
    }
    peer.current = keypair;
  } else {
    deleteKeypair(peer.next);
    peer.next = keypair;
    deleteKeypair(peer.previous);
  }
  return true;
}

}  // namespace engine::wireguard
