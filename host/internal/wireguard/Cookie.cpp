/*
 * Writes and checks the two MACs that end a handshake message, and carries the cookie that keys
 * the second one. The checker is set up with its own public key and the generator with the peer's,
 * so both ends derive equal keys. addMacs remembers the mac1 it wrote, createReply seals a cookie
 * bound to that mac1, and consumeReply opens it; later messages then carry a mac2 that checkMac2
 * can recompute. init must come before the other calls on either class.
 */
#include "host/internal/wireguard/Cookie.h"

#include <cstring>

#include "common/SecretBytes.h"
#include "common/SecureRandom.h"
#include "host/internal/wireguard/Aead.h"
#include "host/internal/wireguard/Messages.h"

namespace engine::wireguard {
namespace {

const std::string_view labelMac1 = "mac1----";
const std::string_view labelCookie = "cookie--";

std::span<const std::uint8_t> label(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// mac1 covers everything before it; mac2 everything before mac2.
std::size_t mac1Offset(std::span<const std::uint8_t> message) { return message.size() - 2 * message::macSize; }
// With 16-byte MACs, a 148-byte message has mac1 at 116 and mac2 at 132. A message must hold both
// MACs, or the unsigned subtraction wraps.
std::size_t mac2Offset(std::span<const std::uint8_t> message) { return message.size() - message::macSize; }

}  // namespace

void CookieChecker::init(const PublicKey& ownPublicKey) {
  mac1Key_ = blake2s::hash({label(labelMac1), ownPublicKey});
  auto key = blake2s::hash({label(labelCookie), ownPublicKey});
  encryptionKey_ = SymmetricKey(std::span<const std::uint8_t, 32>(key));
  // The lock covers the secret alone; the keys above are written outside it, so init must not
  // overlap the checks.
  std::lock_guard lock(mutex_);
  hasSecret_ = false;
}

bool CookieChecker::checkMac1(std::span<const std::uint8_t> message) const {
  auto offset = mac1Offset(message);
  auto expected = blake2s::mac(mac1Key_, message.first(offset));
  return halcyra::constantTimeEqual(expected, message.subspan(offset, message::macSize));
}

blake2s::Mac CookieChecker::cookieFor(std::span<const std::uint8_t> sourceBytes, Nanos now) {
  std::lock_guard lock(mutex_);
  // A secret exactly 120 seconds old is still used. Replacing it voids the cookies made from it:
  // one issued at 110 seconds fails at 121.
  if (!hasSecret_ || now - secretSet_ > timing::cookieRefreshTime) {
    halcyra::fillSecureRandom(secret_.span());
    secretSet_ = now;
    hasSecret_ = true;
  }
  return blake2s::mac(secret_.span(), sourceBytes);
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sourceBytes,
                              Nanos now) {
  // The cookie is recomputed from the source bytes, so no state is kept per source. They must be
  // the same bytes that createReply was given.
  auto cookie = cookieFor(sourceBytes, now);
  auto offset = mac2Offset(message);
  auto expected = blake2s::mac(cookie, message.first(offset));
  return halcyra::constantTimeEqual(expected, message.subspan(offset, message::macSize));
}

bool CookieChecker::createReply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                std::span<const std::uint8_t> sourceBytes, Nanos now,
                                std::array<std::uint8_t, 64>& reply) {
  auto cookie = cookieFor(sourceBytes, now);
  reply.fill(0);
  message::writeType(reply.data(), MessageType::cookieReply);
  message::store32(reply.data() + message::cookieReceiver, receiver);
  auto nonce = std::span<std::uint8_t, aead::xNonceSize>(reply.data() + message::cookieNonce, aead::xNonceSize);
  halcyra::fillSecureRandom(nonce);
  // The message's mac1 is the associated data, so only a sender that remembers this mac1 can open
  // the reply.
  auto mac1 = message.subspan(mac1Offset(message), message::macSize);
  return aead::xseal(encryptionKey_.span(), nonce, cookie, mac1, reply.data() + message::cookieEncrypted);
}

void CookieGenerator::init(const PublicKey& peerPublicKey) {
  mac1Key_ = blake2s::hash({label(labelMac1), peerPublicKey});
  auto key = blake2s::hash({label(labelCookie), peerPublicKey});
  encryptionKey_ = SymmetricKey(std::span<const std::uint8_t, 32>(key));
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieGenerator::addMacs(std::span<std::uint8_t> message, Nanos now) {
  auto offset1 = mac1Offset(message);
  lastMac1_ = blake2s::mac(mac1Key_, message.first(offset1));
  // mac1 must be in the message before mac2 is computed, because mac2 covers it.
  std::memcpy(message.data() + offset1, lastMac1_.data(), message::macSize);
  hasLastMac1_ = true;
  auto offset2 = mac2Offset(message);
  if (!hasCookie_ || now - cookieSet_ > timing::cookieRefreshTime) {
    // Without a fresh cookie mac2 is sent as zeros, which also clears whatever the buffer held.
    std::memset(message.data() + offset2, 0, message::macSize);
    return;
  }
  auto mac2 = blake2s::mac(cookie_, message.first(offset2));
  std::memcpy(message.data() + offset2, mac2.data(), message::macSize);
}

bool CookieGenerator::consumeReply(std::span<const std::uint8_t> reply, Nanos now) {
  // Before the first handshake there is no mac1 to open a reply with. The exact size also keeps
  // the fixed offsets below in bounds.
  if (!hasLastMac1_ || reply.size() != message::cookieReplySize) return false;
  auto nonce = std::span<const std::uint8_t, aead::xNonceSize>(reply.data() + message::cookieNonce, aead::xNonceSize);
  // Decrypting into a local leaves the current cookie in force when a reply fails to verify.
  blake2s::Mac cookie{};
  if (!aead::xopen(encryptionKey_.span(), nonce, reply.subspan(message::cookieEncrypted, 32), lastMac1_,
                   cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  // The cookie's age counts from its arrival, not from when the responder made its secret.
  cookieSet_ = now;
  hasCookie_ = true;
  return true;
}

}  // namespace engine::wireguard
