#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoffEnvelope.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoffOffer.h"
#include "common/Bytes.h"
#include "common/SecretBytes.h"

namespace tovel {

// Hands the shop's device key to the tunnel provider once per start, sealed to a
// one-time X25519 key that the provider makes for that start.
//
// The application half is static and keeps no state: it asks for an offer with
// challengeMessage() and answers it with seal(). The provider half is an instance: it
// keeps at most one offer for 30 seconds and opens exactly one envelope against it.
class TunnelKeyHandoff {
 public:
  using Offer = TunnelKeyHandoffOffer;
  using Envelope = TunnelKeyHandoffEnvelope;

  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t sealedSize = 60;
  // Offers and envelopes are far smaller; anything longer is not read at all.
  static constexpr std::size_t maximumMessageSize = 2048;
  static constexpr std::chrono::seconds offerLifetime{30};
  // The HKDF salt of the hand-over, the same in both processes.
  static constexpr std::string_view handoffSalt = "Halcyra Tovel tunnel start key handover salt v1";
  static_assert(handoffSalt.size() == 47);

  // The lower-case hex SHA-256 of the profile's canonical JSON. No time check.
  static std::string binding(const TunnelProfile& profile);

  // {"binding": ..., "command": "key-challenge"}, after checking the profile at `now`
  // (Unix seconds) or at the current time.
  static halcyra::Bytes challengeMessage(const TunnelProfile& profile, std::int64_t now);
  static halcyra::Bytes challengeMessage(const TunnelProfile& profile);

  // The device key sealed to the provider's offer, as the canonical envelope. `key` is
  // the 32-byte device private key of the profile's paired site; `offer` the bytes the
  // provider sent. The caller keeps and wipes its key; nothing here keeps a copy.
  // Throws keyUnavailable for an offer over 2048 bytes or a key that is not 32 bytes,
  // the decoder's error for an offer that cannot be read, wrongDevice for an offer of
  // another version, profile or key size and for a key that is not the device's,
  // CryptographyError for an offer key that gives no shared secret.
  static halcyra::Bytes seal(halcyra::ByteSpan key, const TunnelProfile& profile, halcyra::ByteSpan offer);

  explicit TunnelKeyHandoff(std::shared_ptr<TunnelClock> clock = TunnelClock::system());
  TunnelKeyHandoff(const TunnelKeyHandoff&) = delete;
  TunnelKeyHandoff& operator=(const TunnelKeyHandoff&) = delete;
  ~TunnelKeyHandoff();

  // A new offer for the profile, checked at the clock's current Unix time. Replaces any
  // pending offer.
  halcyra::Bytes offer(const TunnelProfile& profile);
  // invalidConfiguration unless the binding is 64 lower-case hex digits.
  halcyra::Bytes makeOffer(std::string_view binding);

  // The device key from an envelope answering the pending offer. The offer is used up
  // by this call whatever its outcome, so a second envelope never opens.
  // Throws keyUnavailable without a live offer, for a long envelope, another profile,
  // another version or challenge, wrong sizes and a sealed value that does not
  // authenticate; the decoder's error for an unreadable envelope; CryptographyError
  // for a key that gives no shared secret; wrongDevice when the opened key is not the
  // profile's device key.
  halcyra::SecretBytes open(halcyra::ByteSpan envelope, const TunnelProfile& profile);

  void cancel();

 private:
  struct State;

  static void expire(const std::shared_ptr<State>& state, const halcyra::Uuid& challenge);

  // Shared with the expiry timers, which hold it weakly: a released hand-over is never
  // kept alive by them.
  std::shared_ptr<State> state_;
};

}  // namespace tovel
