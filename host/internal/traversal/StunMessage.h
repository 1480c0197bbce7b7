#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "host/internal/traversal/IceEndpoint.h"

namespace engine::traversal {

using StunTransactionId = std::array<std::uint8_t, 12>;

enum class StunClass { request, indication, successResponse, errorResponse };

namespace stun {
constexpr std::uint16_t bindingMethod = 0x001;
constexpr std::uint32_t magicCookie = 0x2112A442;
constexpr std::size_t headerSize = 20;

enum class Attribute : std::uint16_t {
  mappedAddress = 0x0001,
  username = 0x0006,
  messageIntegrity = 0x0008,
  errorCode = 0x0009,
  unknownAttributes = 0x000A,
  xorMappedAddress = 0x0020,
  priority = 0x0024,
  useCandidate = 0x0025,
  software = 0x8022,
  fingerprint = 0x8028,
  iceControlled = 0x8029,
  iceControlling = 0x802A,
};

constexpr int roleConflict = 487;
}  // namespace stun

struct StunAttribute {
  std::uint16_t type = 0;
  halcyra::Bytes value;
};

// A parsed STUN message. Parsing checks the framing (header, lengths, padding, the
// position and value of FINGERPRINT); the credentials are checked by the caller with
// hasValidIntegrity, because only the caller knows which password applies.
class StunMessage {
 public:
  // Nothing for bytes that are not a well-formed STUN message, so that callers can
  // treat the datagram as application data or drop it.
  static std::optional<StunMessage> parse(halcyra::ByteSpan datagram);

  StunClass messageClass() const { return class_; }
  std::uint16_t method() const { return method_; }
  const StunTransactionId& transactionId() const { return transactionId_; }

  bool has(stun::Attribute type) const;
  // Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are not covered by it
  // and are therefore ignored.
  const StunAttribute* find(stun::Attribute type) const;

  bool hasFingerprint() const { return fingerprint_; }
  // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY under the short-term password.
  bool hasValidIntegrity(halcyra::ByteSpan key) const;
  // True when a comprehension-required attribute is one this agent does not know.
  bool hasUnknownRequiredAttribute() const;

  std::optional<std::string> username() const;
  std::optional<std::uint32_t> priority() const;
  std::optional<std::uint64_t> iceControlling() const;
  std::optional<std::uint64_t> iceControlled() const;
  std::optional<int> errorCode() const;
  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS from servers that send only that; IPv4 only.
  std::optional<IceEndpoint> mappedAddress() const;

 private:
  StunClass class_ = StunClass::request;
  std::uint16_t method_ = 0;
  StunTransactionId transactionId_{};
  std::vector<StunAttribute> attributes_;
  // Attributes before this index are covered by MESSAGE-INTEGRITY (all when absent).
  std::size_t coveredCount_ = 0;
  std::optional<std::size_t> integrityOffset_;
  bool fingerprint_ = false;
  halcyra::Bytes raw_;
};

// Writes one STUN message; MESSAGE-INTEGRITY and FINGERPRINT come last, in that order.
class StunMessageBuilder {
 public:
  StunMessageBuilder(StunClass messageClass, std::uint16_t method, const StunTransactionId& transactionId);

  StunMessageBuilder& add(stun::Attribute type, halcyra::ByteSpan value);
  StunMessageBuilder& addUsername(std::string_view username);
  StunMessageBuilder& addPriority(std::uint32_t priority);
  StunMessageBuilder& addUseCandidate();
  StunMessageBuilder& addIceControlling(std::uint64_t tieBreaker);
  StunMessageBuilder& addIceControlled(std::uint64_t tieBreaker);
  StunMessageBuilder& addErrorCode(int code, std::string_view reason);
  StunMessageBuilder& addXorMappedAddress(const IceEndpoint& endpoint);

  // An empty key leaves MESSAGE-INTEGRITY out. The builder is spent afterwards.
  halcyra::Bytes finish(halcyra::ByteSpan integrityKey, bool fingerprint);

 private:
  halcyra::Bytes bytes_;
};

// Quick test on the first bytes, for the socket's demultiplexing: the two top bits
// zero and the magic cookie in place.
bool looksLikeStun(halcyra::ByteSpan datagram);

StunTransactionId randomTransactionId();

}  // namespace engine::traversal
