#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/internal/wireguard/Clock.h"
#include "host/internal/wireguard/Cookie.h"
#include "host/internal/wireguard/Endpoint.h"
#include "host/internal/wireguard/Keypair.h"
#include "host/internal/wireguard/Keys.h"
#include "host/internal/wireguard/Tai64n.h"

namespace engine::wireguard {

enum class HandshakeState {
  zeroed,
  initiationCreated,
  initiationConsumed,
  responseCreated,
  responseConsumed,
};

struct Handshake {
  HandshakeState state = HandshakeState::zeroed;
  SymmetricKey hash;
  SymmetricKey chainKey;
  PresharedKey presharedKey;
  PrivateKey localEphemeral;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  PublicKey remoteStatic{};
  PublicKey remoteEphemeral{};
  SymmetricKey precomputedStaticStatic;  // zero when there is no private key or it fails
  Tai64n lastTimestamp{};
  std::optional<Nanos> lastInitiationConsumption;
  std::optional<Nanos> lastSentHandshake;

  // Forgets the session in progress (not the peer's keys or replay guards).
  void clear() {
    state = HandshakeState::zeroed;
    hash.clear();
    chainKey.clear();
    localEphemeral.clear();
    localIndex = 0;
    remoteIndex = 0;
  }
};

// A deadline per timer; empty means not pending.
struct PeerTimers {
  std::optional<Nanos> retransmitHandshake;
  std::optional<Nanos> sendKeepalive;
  std::optional<Nanos> newHandshake;
  std::optional<Nanos> zeroKeyMaterial;
  std::optional<Nanos> persistentKeepalive;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;

  void stopAll() {
    retransmitHandshake.reset();
    sendKeepalive.reset();
    newHandshake.reset();
    zeroKeyMaterial.reset();
    persistentKeepalive.reset();
  }
};

// One peer's protocol state. Everything below `mutex` is guarded by it; the
// protocol core takes it, never the shell.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(const PublicKey& key) : publicKey(key) { cookies.init(key); }

  const PublicKey publicKey;
  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};

  mutable std::mutex mutex;
  bool running = false;
  Handshake handshake;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> next;
  std::optional<Endpoint> endpoint;
  PeerTimers timers;
  std::uint16_t persistentKeepaliveInterval = 0;  // seconds
  std::optional<Nanos> lastHandshakeWall;
  // Packets waiting for a session: each with the transport header's headroom and
  // room for padding and tag after it.
  std::deque<std::vector<std::uint8_t>> staged;
};

}  // namespace engine::wireguard
