/*
 * Passes a device's private key from one process to another without sending it in the clear. The
 * receiving side makes a one-time X25519 pair in makeOffer(), the sending side answers in seal()
 * with a pair of its own, and sealingKey() gives both the same AES-GCM key. The order of calls is
 * offer(), seal(), open(). State holds the single pending offer under a mutex, and open(),
 * cancel() or the expiry timer takes it away. isDeviceKey() is asked on both sides, before sealing
 * and after opening.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/CryptographyError.h"
#include "common/AesGcm.h"
#include "common/Digest.h"
#include "common/Hex.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"

namespace tovel {

struct TunnelKeyHandoff::State {
  struct Pending {
    Offer offer;
    halcyra::SecretBytes privateKey;
    // On the monotonic clock, so a change of the wall clock neither shortens nor stretches an
    // offer's life.
    TunnelClock::Instant deadline;
  };

  explicit State(std::shared_ptr<TunnelClock> clockToUse) : clock(std::move(clockToUse)) {}

  // Set once and const, so it is read without the lock; the mutex guards only `pending`.
  const std::shared_ptr<TunnelClock> clock;
  std::mutex mutex;
  // Empty before the first offer and again after open(), cancel() or expiry.
  std::optional<Pending> pending;
};

namespace {

constexpr std::int64_t currentVersion = 1;

halcyra::SecretBytes newPrivateKey() {
  halcyra::SecretBytes key(TunnelKeyHandoff::keySize);
  halcyra::fillSecureRandom(key.mutableBytes());
  return key;
}

halcyra::Bytes publicKeyOf(const halcyra::SecretBytes& privateKey) {
  const auto publicKey = halcyra::x25519::publicKey(privateKey.bytes());
  if (!publicKey) throw CryptographyError();
  return {publicKey->begin(), publicKey->end()};
}

// Whether these are the private bytes of the profile's device key.
bool isDeviceKey(halcyra::ByteSpan key, const TunnelProfile& profile) {
  // Bytes that give no public key count as a mismatch, so callers report wrongDevice and not
  // CryptographyError.
  const auto publicKey = halcyra::x25519::publicKey(key);
  const auto expected = profile.site().devicePublicKey.rawBytes();
  return publicKey && halcyra::Bytes(publicKey->begin(), publicKey->end()) == expected;
}

// The AES-256-GCM key of one hand-over: HKDF-SHA256 over the X25519 secret, salted
// with the hand-over's label and bound to the offer's canonical text.
halcyra::SecretBytes sealingKey(halcyra::ByteSpan privateKey, halcyra::ByteSpan peerPublicKey,
                                halcyra::ByteSpan offerText) {
  const auto shared = halcyra::x25519::sharedSecret(privateKey, peerPublicKey);
  if (!shared) throw CryptographyError();
  // With the offer text as HKDF info, two sides that differ in one byte of it derive different
  // keys.
  return halcyra::hkdfSha256(shared->bytes(), halcyra::asBytes(TunnelKeyHandoff::handoffSalt), offerText,
                             halcyra::aesgcm::keySize);
}

}  // namespace

std::string TunnelKeyHandoff::binding(const TunnelProfile& profile) { return profile.binding(); }

halcyra::Bytes TunnelKeyHandoff::challengeMessage(const TunnelProfile& profile, std::int64_t now) {
  profile.validate(now);
  return encodeJsonBytes({{"binding", binding(profile)}, {"command", "key-challenge"}});
}

halcyra::Bytes TunnelKeyHandoff::challengeMessage(const TunnelProfile& profile) {
  return challengeMessage(profile, TunnelClock::system()->unixNow());
}

halcyra::Bytes TunnelKeyHandoff::seal(halcyra::ByteSpan key, const TunnelProfile& profile, halcyra::ByteSpan offer) {
  // Sizes are checked before decoding, so an oversized offer never reaches the JSON parser.
  require(offer.size() <= maximumMessageSize && key.size() == keySize, TovelError::keyUnavailable);
  const auto decoded = Offer::decode(offer);
  require(decoded.version == currentVersion && decoded.binding == binding(profile) &&
              decoded.publicKey.size() == keySize,
          TovelError::wrongDevice);
  require(isDeviceKey(key, profile), TovelError::wrongDevice);

  // A fresh pair for each call gives a fresh AES key, so a nonce is not used twice under one key.
  const auto oneTimeKey = newPrivateKey();
  // The offer as decoded, written again: what both sides bind to is the canonical text,
  // never the bytes as they travelled.
  const auto offerText = decoded.canonicalEncoding();
  const auto derived = sealingKey(oneTimeKey.bytes(), decoded.publicKey, offerText);
  const auto nonce = halcyra::secureRandomBytes(halcyra::aesgcm::nonceSize);
  auto sealed = halcyra::aesgcm::seal(derived.bytes(), nonce, key, offerText);
  // 12 bytes of nonce, 32 of ciphertext and 16 of tag make the 60 that open() insists on.
  require(sealed && sealed->size() == sealedSize, TovelError::keyUnavailable);

  return Envelope{currentVersion, decoded.challenge, publicKeyOf(oneTimeKey), std::move(*sealed)}.canonicalEncoding();
}

TunnelKeyHandoff::TunnelKeyHandoff(std::shared_ptr<TunnelClock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

TunnelKeyHandoff::~TunnelKeyHandoff() = default;

halcyra::Bytes TunnelKeyHandoff::offer(const TunnelProfile& profile) {
  profile.validate(state_->clock->unixNow());
  return makeOffer(binding(profile));
}

halcyra::Bytes TunnelKeyHandoff::makeOffer(std::string_view binding) {
  require(binding.size() == 64 && halcyra::isLowerHex(binding), TovelError::invalidConfiguration);

  auto privateKey = newPrivateKey();
  Offer made{currentVersion, halcyra::Uuid::random(), std::string(binding), publicKeyOf(privateKey)};
  // Encoded, and the challenge copied, before `made` is moved into the state below.
  auto encoded = made.canonicalEncoding();
  const auto challenge = made.challenge;
  const auto deadline = state_->clock->monotonicNow() + offerLifetime;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.emplace(State::Pending{std::move(made), std::move(privateKey), deadline});
  }
  // Registered after the lock is released, because expire() takes the same non-recursive mutex.
  // The callback holds no `this`, only a weak state and the challenge.
  state_->clock->callAt(deadline, [weak = std::weak_ptr<State>(state_), challenge] {
    if (const auto state = weak.lock()) expire(state, challenge);
  });
  return encoded;
}

halcyra::SecretBytes TunnelKeyHandoff::open(halcyra::ByteSpan envelope, const TunnelProfile& profile) {
  std::optional<State::Pending> pending;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out before any check, so each failure below uses up the offer, and of two concurrent
    // calls only one gets it.
    pending.swap(state_->pending);
  }
  // The deadline is compared here too, as the timer may run late; at exactly 30 seconds the offer
  // is already refused.
  require(pending && state_->clock->monotonicNow() < pending->deadline, TovelError::keyUnavailable);
  require(envelope.size() <= maximumMessageSize && pending->offer.binding == binding(profile),
          TovelError::keyUnavailable);

  const auto decoded = Envelope::decode(envelope);
  require(decoded.version == currentVersion && decoded.challenge == pending->offer.challenge &&
              decoded.publicKey.size() == keySize && decoded.sealed.size() == sealedSize,
          TovelError::keyUnavailable);

  // Built from the offer kept here, not from anything the envelope says.
  const auto offerText = pending->offer.canonicalEncoding();
  const auto derived = sealingKey(pending->privateKey.bytes(), decoded.publicKey, offerText);
  auto opened = halcyra::aesgcm::open(derived.bytes(), decoded.sealed, offerText);
  require(opened.has_value(), TovelError::keyUnavailable);
  // Authentication shows only that the sealer had this offer, so the key itself is still compared
  // with the profile.
  require(isDeviceKey(opened->bytes(), profile), TovelError::wrongDevice);
  return std::move(*opened);
}

void TunnelKeyHandoff::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->pending.reset();
}

void TunnelKeyHandoff::expire(const std::shared_ptr<State>& state, const halcyra::Uuid& challenge) {
  std::lock_guard lock(state->mutex);
  // The challenge tells a replaced offer's timer from the current one's. With offers at 0 s and 10
  // s, the timer at 30 s finds another challenge and leaves the second until 40 s.
  if (state->pending && state->pending->offer.challenge == challenge) state->pending.reset();
}

}  // namespace tovel
