/*
 * Reads and writes STUN messages in network byte order. parse checks the framing in one pass and
 * copies out the attributes and the raw bytes; the getters then look attributes up through find
 * and check the value's size before decoding it, so a malformed value reads as absent. The builder
 * appends attributes to one buffer and keeps the header length current, and finish adds the HMAC
 * and then the CRC. Both sides share withLengthThrough, so the bytes hashed on writing match those
 * hashed on checking.
 */
#include "host/internal/traversal/StunMessage.h"

#include <algorithm>

#include "common/Digest.h"
#include "common/SecretBytes.h"
#include "common/SecureRandom.h"

namespace engine::traversal {
namespace {

using halcyra::ByteSpan;
using halcyra::Bytes;

constexpr std::uint32_t fingerprintXor = 0x5354554E;
// Size of an HMAC-SHA1 result, without the four bytes of attribute header in front of it.
constexpr std::size_t integritySize = 20;
// STUN on UDP stays below the path MTU; anything far larger is not ours.
constexpr std::size_t largestAccepted = 2048;
constexpr std::size_t largestUsername = 513;
// In bytes. The builder cuts a longer reason to this size, and errorCode refuses a longer one.
constexpr std::size_t largestReason = 763;

// Like the other read and put helpers, this does no bounds check; the caller must have made sure
// that the bytes exist.
std::uint16_t read16(ByteSpan bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(ByteSpan bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

void put16(Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

void append16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append32(Bytes& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value >> 16));
  append16(out, static_cast<std::uint16_t>(value));
}

// Table-driven CRC-32, lowest bit first, with the register inverted at the start and the end. The
// table is built on the first call and reused after that.
std::uint32_t crc32(ByteSpan bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The covered bytes with the header length set as if the message ended after the
// attribute that follows them, as both MESSAGE-INTEGRITY and FINGERPRINT require.
Bytes withLengthThrough(ByteSpan bytes, std::size_t coveredSize, std::size_t followingAttributeSize) {
  Bytes covered(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(coveredSize));
  // The length field leaves out the header. For a 108-byte message ending in FINGERPRINT, the CRC
  // covers 100 bytes with length 100 + 8 - 20 = 88, while a MESSAGE-INTEGRITY at offset 76 is
  // computed with 76 + 24 - 20 = 80.
  put16(covered, 2, static_cast<std::uint16_t>(coveredSize + followingAttributeSize - stun::headerSize));
  return covered;
}

std::uint16_t typeOf(StunClass messageClass, std::uint16_t method) {
  const std::uint16_t classBits = messageClass == StunClass::request      ? 0x0000
                                  : messageClass == StunClass::indication ? 0x0010
                                  : messageClass == StunClass::successResponse ? 0x0100
                                                                               : 0x0110;
  // The class occupies bits 4 and 8 of the type, so the method is split around them: its low four
  // bits stay, the next three move up by one and the top five by two. Method 0x001 gives 0x0101 as
  // a success response and 0x0111 as an error response.
  return static_cast<std::uint16_t>((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 | classBits);
}

std::optional<std::uint64_t> read64(const StunAttribute* attribute) {
  // Takes find's result directly, so a missing attribute and one of the wrong size both come out
  // as nothing.
  if (attribute == nullptr || attribute->value.size() != 8) return std::nullopt;
  return std::uint64_t{read32(attribute->value, 0)} << 32 | read32(attribute->value, 4);
}

bool knownRequired(std::uint16_t type) {
  using stun::Attribute;
  // Lists only types below 0x8000. The caller tests that range first, so optional types such as
  // ICE-CONTROLLING need no entry.
  for (auto known : {Attribute::mappedAddress, Attribute::username, Attribute::messageIntegrity, Attribute::errorCode,
                     Attribute::unknownAttributes, Attribute::xorMappedAddress, Attribute::priority,
                     Attribute::useCandidate}) {
    if (type == static_cast<std::uint16_t>(known)) return true;
  }
  return false;
}

}  // namespace

std::optional<StunMessage> StunMessage::parse(ByteSpan datagram) {
  // The size test comes first because the header reads below rely on 20 bytes being there.
  if (datagram.size() < stun::headerSize || datagram.size() > largestAccepted) return std::nullopt;
  const std::uint16_t type = read16(datagram, 0);
  const std::uint16_t length = read16(datagram, 2);
  // The length must match the datagram exactly, so both a cut message and trailing bytes are
  // refused.
  if ((type & 0xC000) != 0 || length % 4 != 0 || length + stun::headerSize != datagram.size() ||
      read32(datagram, 4) != stun::magicCookie) {
    return std::nullopt;
  }
  StunMessage message;
  // Undoes the split made in typeOf, closing the gaps left by the two class bits.
  message.method_ = static_cast<std::uint16_t>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  switch (type & 0x0110) {
    case 0x0000: message.class_ = StunClass::request; break;
    case 0x0010: message.class_ = StunClass::indication; break;
    case 0x0100: message.class_ = StunClass::successResponse; break;
    default: message.class_ = StunClass::errorResponse; break;
  }
  std::copy_n(datagram.begin() + 8, 12, message.transactionId_.begin());

  std::size_t at = stun::headerSize;
  while (at < datagram.size()) {
    // A FINGERPRINT already seen means that this attribute follows it, which is refused.
    if (message.fingerprint_ || datagram.size() - at < 4) return std::nullopt;
    const std::uint16_t attributeType = read16(datagram, at);
    const std::size_t valueSize = read16(datagram, at + 2);
    // Rounds up to a multiple of four: a 9-byte value takes 12 bytes, an empty one none. The
    // stored value keeps its unpadded size.
    const std::size_t padded = (valueSize + 3) & ~std::size_t{3};
    // Compares with what is left instead of adding to the offset. The check above guarantees the
    // four header bytes, so the subtraction cannot wrap.
    if (datagram.size() - at - 4 < padded) return std::nullopt;
    const auto value = datagram.subspan(at + 4, valueSize);

    if (attributeType == static_cast<std::uint16_t>(stun::Attribute::fingerprint)) {
      if (valueSize != 4) return std::nullopt;
      // Nothing may follow FINGERPRINT, so the header's length already covers it.
      const auto expected = crc32(datagram.first(at)) ^ fingerprintXor;
      if (read32(value, 0) != expected) return std::nullopt;
      message.fingerprint_ = true;
    } else if (attributeType == static_cast<std::uint16_t>(stun::Attribute::messageIntegrity) &&
               !message.integrityOffset_) {
      // The size is enforced here so that hasValidIntegrity can take 20 bytes from the raw message
      // without checking again. A second MESSAGE-INTEGRITY goes to the branch below and is stored
      // as an uncovered attribute.
      if (valueSize != integritySize) return std::nullopt;
      message.integrityOffset_ = at;
      // Taken before the push, so find stops ahead of this attribute and of everything after it.
      message.coveredCount_ = message.attributes_.size();
      message.attributes_.push_back({attributeType, Bytes(value.begin(), value.end())});
    } else {
      message.attributes_.push_back({attributeType, Bytes(value.begin(), value.end())});
    }
    at += 4 + padded;
  }
  if (!message.integrityOffset_) message.coveredCount_ = message.attributes_.size();
  // The original bytes are kept because the HMAC is computed later, when the caller's datagram may
  // be gone.
  message.raw_.assign(datagram.begin(), datagram.end());
  return message;
}

// The first of several attributes with the same type wins. The pointer refers into this message
// and must not outlive it.
const StunAttribute* StunMessage::find(stun::Attribute type) const {
  for (std::size_t i = 0; i < coveredCount_; ++i) {
    if (attributes_[i].type == static_cast<std::uint16_t>(type)) return &attributes_[i];
  }
  return nullptr;
}

bool StunMessage::has(stun::Attribute type) const { return find(type) != nullptr; }

bool StunMessage::hasValidIntegrity(ByteSpan key) const {
  if (!integrityOffset_) return false;
  // The header length has to be rewritten: when FINGERPRINT follows, the received length is 8
  // larger than the one the sender hashed.
  const auto covered = withLengthThrough(raw_, *integrityOffset_, 4 + integritySize);
  const auto mac = halcyra::hmacSha1(key, covered);
  return halcyra::constantTimeEqual(mac, ByteSpan(raw_).subspan(*integrityOffset_ + 4, integritySize));
}

bool StunMessage::hasUnknownRequiredAttribute() const {
  for (std::size_t i = 0; i < coveredCount_; ++i) {
    // Types from 0x8000 up may be ignored by a receiver, so an unknown one is not reported.
    if (attributes_[i].type < 0x8000 && !knownRequired(attributes_[i].type)) return true;
  }
  return false;
}

std::optional<std::string> StunMessage::username() const {
  const auto* attribute = find(stun::Attribute::username);
  if (attribute == nullptr || attribute->value.size() > largestUsername) return std::nullopt;
  return halcyra::toString(attribute->value);
}

std::optional<std::uint32_t> StunMessage::priority() const {
  const auto* attribute = find(stun::Attribute::priority);
  if (attribute == nullptr || attribute->value.size() != 4) return std::nullopt;
  return read32(attribute->value, 0);
}

std::optional<std::uint64_t> StunMessage::iceControlling() const { return read64(find(stun::Attribute::iceControlling)); }

std::optional<std::uint64_t> StunMessage::iceControlled() const { return read64(find(stun::Attribute::iceControlled)); }

std::optional<int> StunMessage::errorCode() const {
  const auto* attribute = find(stun::Attribute::errorCode);
  if (attribute == nullptr || attribute->value.size() < 4 || attribute->value.size() > 4 + largestReason) {
    return std::nullopt;
  }
  // The class digit sits in the low three bits of the third byte and the rest in the fourth: 4 and
  // 87 give 487. Classes outside 3 to 6 read as no code.
  const int hundreds = attribute->value[2] & 0x07;
  const int number = attribute->value[3];
  if (hundreds < 3 || hundreds > 6 || number > 99) return std::nullopt;
  return hundreds * 100 + number;
}

std::optional<IceEndpoint> StunMessage::mappedAddress() const {
  // The XORed form wins when both are present. If it is malformed the result is nothing, without
  // falling back to the plain one.
  const bool xored = has(stun::Attribute::xorMappedAddress);
  const auto* attribute = find(xored ? stun::Attribute::xorMappedAddress : stun::Attribute::mappedAddress);
  if (attribute == nullptr || attribute->value.size() != 8 || attribute->value[1] != 0x01) return std::nullopt;
  IceEndpoint endpoint;
  endpoint.port = read16(attribute->value, 2);
  std::uint32_t address = read32(attribute->value, 4);
  if (xored) {
    // The port is XORed with the upper half of the cookie, 0x2112, so 40000 (0x9C40) travels as
    // 0xBD52. The address uses all 32 bits.
    endpoint.port ^= static_cast<std::uint16_t>(stun::magicCookie >> 16);
    address ^= stun::magicCookie;
  }
  for (int i = 0; i < 4; ++i) endpoint.address[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  return endpoint;
}

StunMessageBuilder::StunMessageBuilder(StunClass messageClass, std::uint16_t method,
                                       const StunTransactionId& transactionId) {
  bytes_.reserve(128);
  append16(bytes_, typeOf(messageClass, method));
  // The length starts at zero and is updated by each add.
  append16(bytes_, 0);
  append32(bytes_, stun::magicCookie);
  bytes_.insert(bytes_.end(), transactionId.begin(), transactionId.end());
}

StunMessageBuilder& StunMessageBuilder::add(stun::Attribute type, ByteSpan value) {
  append16(bytes_, static_cast<std::uint16_t>(type));
  // The attribute records the unpadded size while the header counts the padding: a 9-byte value is
  // written with length 9 and three zero bytes, adding 16 to the header's length. Padding to the
  // buffer's size works because the header itself is 20 bytes.
  append16(bytes_, static_cast<std::uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  put16(bytes_, 2, static_cast<std::uint16_t>(bytes_.size() - stun::headerSize));
  return *this;
}

StunMessageBuilder& StunMessageBuilder::addUsername(std::string_view username) {
  return add(stun::Attribute::username, halcyra::asBytes(username));
}

StunMessageBuilder& StunMessageBuilder::addPriority(std::uint32_t priority) {
  Bytes value;
  append32(value, priority);
  return add(stun::Attribute::priority, value);
}

StunMessageBuilder& StunMessageBuilder::addUseCandidate() { return add(stun::Attribute::useCandidate, {}); }

StunMessageBuilder& StunMessageBuilder::addIceControlling(std::uint64_t tieBreaker) {
  Bytes value;
  append32(value, static_cast<std::uint32_t>(tieBreaker >> 32));
  append32(value, static_cast<std::uint32_t>(tieBreaker));
  return add(stun::Attribute::iceControlling, value);
}

StunMessageBuilder& StunMessageBuilder::addIceControlled(std::uint64_t tieBreaker) {
  Bytes value;
  append32(value, static_cast<std::uint32_t>(tieBreaker >> 32));
  append32(value, static_cast<std::uint32_t>(tieBreaker));
  return add(stun::Attribute::iceControlled, value);
}

StunMessageBuilder& StunMessageBuilder::addErrorCode(int code, std::string_view reason) {
  // Splits the code the way errorCode joins it: 487 becomes 4 and 87.
  Bytes value{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  const auto text = halcyra::asBytes(reason.substr(0, largestReason));
  value.insert(value.end(), text.begin(), text.end());
  return add(stun::Attribute::errorCode, value);
}

StunMessageBuilder& StunMessageBuilder::addXorMappedAddress(const IceEndpoint& endpoint) {
  // A zero byte and the IPv4 family, then port and address XORed as in mappedAddress; applying the
  // same XOR twice restores them.
  Bytes value{0, 0x01};
  append16(value, static_cast<std::uint16_t>(endpoint.port ^ (stun::magicCookie >> 16)));
  append32(value, endpoint.addressValue() ^ stun::magicCookie);
  return add(stun::Attribute::xorMappedAddress, value);
}

Bytes StunMessageBuilder::finish(ByteSpan integrityKey, bool fingerprint) {
  if (!integrityKey.empty()) {
    // The HMAC is taken before its attribute is added, over a copy whose length already counts
    // those 24 bytes. FINGERPRINT must come after this step because its CRC covers the HMAC too.
    const auto mac = halcyra::hmacSha1(integrityKey, withLengthThrough(bytes_, bytes_.size(), 4 + integritySize));
    add(stun::Attribute::messageIntegrity, mac);
  }
  if (fingerprint) {
    // Eight bytes are the attribute header and the CRC value.
    const auto covered = withLengthThrough(bytes_, bytes_.size(), 8);
    Bytes value;
    append32(value, crc32(covered) ^ fingerprintXor);
    add(stun::Attribute::fingerprint, value);
  }
  // bytes_ is a member, so without the explicit move the return would copy it.
  return std::move(bytes_);
}

bool looksLikeStun(ByteSpan datagram) {
  // Checks less than parse does: the length and the attributes are not looked at, so a match here
  // can still fail to parse. The size test must stay first, as it guards the reads.
  return datagram.size() >= stun::headerSize && (datagram[0] & 0xC0) == 0 && read32(datagram, 4) == stun::magicCookie;
}

StunTransactionId randomTransactionId() {
  StunTransactionId id{};
  halcyra::fillSecureRandom(id);
  return id;
}

}  // namespace engine::traversal
