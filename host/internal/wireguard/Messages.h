#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "host/internal/common/LittleEndian.h"

namespace engine::wireguard {

// The four messages; the type is the first byte, followed by three zero bytes.
enum class MessageType : std::uint8_t {
  initiation = 1,
  response = 2,
  cookieReply = 3,
  transport = 4,
};

namespace message {

constexpr std::size_t initiationSize = 148;
constexpr std::size_t responseSize = 92;
constexpr std::size_t cookieReplySize = 64;
constexpr std::size_t transportHeaderSize = 16;
constexpr std::size_t transportMinSize = 32;  // header and the tag of an empty payload
constexpr std::size_t maxMessageSize = 65535;
constexpr std::size_t maxContentSize = maxMessageSize - transportMinSize;
constexpr std::size_t macSize = 16;

// Field offsets.
constexpr std::size_t senderOffset = 4;
constexpr std::size_t initiationEphemeral = 8;
constexpr std::size_t initiationStatic = 40;       // 32 + 16 tag
constexpr std::size_t initiationTimestamp = 88;    // 12 + 16 tag
constexpr std::size_t initiationMac1 = 116;
constexpr std::size_t responseReceiver = 8;
constexpr std::size_t responseEphemeral = 12;
constexpr std::size_t responseEmpty = 44;          // 0 + 16 tag
constexpr std::size_t responseMac1 = 60;
constexpr std::size_t cookieReceiver = 4;
constexpr std::size_t cookieNonce = 8;
constexpr std::size_t cookieEncrypted = 32;        // 16 + 16 tag
constexpr std::size_t transportReceiver = 4;
constexpr std::size_t transportCounter = 8;

using common::littleEndian::load32;
using common::littleEndian::store32;
inline std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t(load32(p)) | std::uint64_t(load32(p + 4)) << 32;
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline void writeType(std::uint8_t* p, MessageType type) {
  store32(p, static_cast<std::uint32_t>(type));
}

// The type of a datagram whose size fits it exactly (transport: at least the
// minimum); 0 for anything else.
inline std::uint32_t classify(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return 0;
  std::uint32_t type = load32(datagram.data());
  switch (type) {
    case 1: return datagram.size() == initiationSize ? type : 0;
    case 2: return datagram.size() == responseSize ? type : 0;
    case 3: return datagram.size() == cookieReplySize ? type : 0;
    case 4: return datagram.size() >= transportMinSize ? type : 0;
    default: return 0;
  }
}

}  // namespace message
}  // namespace engine::wireguard
