#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "host/internal/wireguard/Blake2s.h"
#include "host/internal/wireguard/Clock.h"
#include "host/internal/wireguard/Keys.h"

namespace engine::wireguard {

// The responder's side of the cookie mechanism: checks mac1 (always) and mac2 (under
// load), and answers a handshake that lacks a valid mac2 with a cookie reply.
class CookieChecker {
 public:
  void init(const PublicKey& ownPublicKey);
  // `message` is a whole initiation or response.
  bool checkMac1(std::span<const std::uint8_t> message) const;
  bool checkMac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sourceBytes, Nanos now);
  // The 64-byte reply to `message` from the source; false only on a crypto failure.
  bool createReply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                   std::span<const std::uint8_t> sourceBytes, Nanos now,
                   std::array<std::uint8_t, 64>& reply);

 private:
  blake2s::Mac cookieFor(std::span<const std::uint8_t> sourceBytes, Nanos now);

  blake2s::Digest mac1Key_{};
  SymmetricKey encryptionKey_;
  std::mutex mutex_;  // over the secret
  SymmetricKey secret_;
  Nanos secretSet_{0};
  bool hasSecret_ = false;
};

// The initiator's side, one per peer: writes mac1 and (with a fresh cookie) mac2 into
// outgoing handshakes and takes the cookie from a reply. Guarded by the peer's lock.
class CookieGenerator {
 public:
  void init(const PublicKey& peerPublicKey);
  void addMacs(std::span<std::uint8_t> message, Nanos now);
  // False when the reply does not answer our last handshake.
  bool consumeReply(std::span<const std::uint8_t> reply, Nanos now);

 private:
  blake2s::Digest mac1Key_{};
  SymmetricKey encryptionKey_;
  blake2s::Mac cookie_{};
  Nanos cookieSet_{0};
  bool hasCookie_ = false;
  blake2s::Mac lastMac1_{};
  bool hasLastMac1_ = false;
};

}  // namespace engine::wireguard
