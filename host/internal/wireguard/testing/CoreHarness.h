#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "common/Hex.h"
#include "host/internal/wireguard/ProtocolCore.h"
#include "host/internal/wireguard/Uapi.h"
#include "host/internal/wireguard/X25519.h"

namespace engine::wireguard::testing {

using halcyra::Bytes;

// Records what a core asked to send.
class RecordingOutput final : public CoreOutput {
 public:
  bool send(const Endpoint& to, std::span<const std::uint8_t> message) override {
    sent.emplace_back(to, Bytes(message.begin(), message.end()));
    return accepting;
  }
  bool accepting = true;  // false: the transport takes nothing
  std::vector<std::pair<Endpoint, Bytes>> take() { return std::exchange(sent, {}); }
  std::vector<std::pair<Endpoint, Bytes>> sent;
};

class FakeUapiHost final : public UapiHost {
 public:
  std::uint16_t listenPort() const override { return port; }
  std::uint32_t fwmark() const override { return mark; }
  Status setListenPort(std::uint16_t value) override {
    port = value;
    return {};
  }
  Status setFwmark(std::uint32_t value) override {
    mark = value;
    return {};
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override {
    auto endpoint = Endpoint::parse(text);
    if (!endpoint) return Error::invalidArgument("bad endpoint");
    return *endpoint;
  }
  std::uint16_t port = 0;
  std::uint32_t mark = 0;
};

// One side of an in-memory tunnel: a core, its keys, and the address it sends from.
struct CoreNode {
  explicit CoreNode(std::string address, CoreOptions options = {})
      : core(options), endpoint(*Endpoint::parse(address)), key(x25519::generatePrivateKey()),
        publicKey(*x25519::publicKey(key)) {}

  std::string privateHex() const { return halcyra::lowerHex(key.span()); }
  std::string publicHex() const { return halcyra::lowerHex(publicKey); }

  Status set(const std::string& text, const Instant& now) { return uapiSet(core, host, text, now, out); }
  std::string get() const { return uapiGet(core, host); }

  ProtocolCore core;
  FakeUapiHost host;
  RecordingOutput out;
  Endpoint endpoint;
  PrivateKey key;
  PublicKey publicKey;
};

// An IPv4 UDP packet; the core reads only the version, lengths and addresses.
inline Bytes ipv4Packet(const char* source, const char* destination, std::string_view payload) {
  Bytes packet(28 + payload.size(), 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = 17;
  auto s = IpPrefix::parse(std::string(source) + "/32");
  auto d = IpPrefix::parse(std::string(destination) + "/32");
  std::memcpy(packet.data() + 12, s->address.data(), 4);
  std::memcpy(packet.data() + 16, d->address.data(), 4);
  std::memcpy(packet.data() + 28, payload.data(), payload.size());
  return packet;
}

// Seals a packet as the TUN path does; nullopt when the core kept or dropped it.
inline std::optional<std::pair<Endpoint, Bytes>> sealPacket(CoreNode& node, const Instant& now, const Bytes& packet) {
  Bytes buffer(ProtocolCore::headroom + packet.size() + ProtocolCore::tailroom);
  std::memcpy(buffer.data() + ProtocolCore::headroom, packet.data(), packet.size());
  auto sealed = node.core.seal(now, buffer, packet.size(), node.out);
  if (!sealed) return std::nullopt;
  return std::make_pair(sealed->endpoint, Bytes(sealed->message.begin(), sealed->message.end()));
}

// A fresh initiation from `node` to its peer `to` at `now` (fresh ephemeral and sender
// index), as if no session and no earlier handshake held it back; `packet` must be
// routed to that peer. Empty when the core made none.
inline Bytes freshInitiation(CoreNode& node, const PublicKey& to, const Instant& now, const Bytes& packet) {
  auto peer = node.core.findPeer(to);
  if (!peer) return {};
  {
    std::lock_guard lock(peer->mutex);
    peer->staged.clear();
    if (peer->current) peer->current->sendNonce = timing::rejectAfterMessages;
    peer->handshake.lastSentHandshake.reset();
  }
  sealPacket(node, now, packet);
  auto sent = node.out.take();
  return sent.empty() ? Bytes{} : sent.back().second;
}

// Hands a datagram to a core as the bind would; returns what it delivers.
inline Bytes deliver(CoreNode& to, const Instant& now, const Endpoint& from, Bytes datagram) {
  auto packet = to.core.receive(now, from, datagram, to.out);
  return Bytes(packet.begin(), packet.end());
}

inline Instant at(double seconds) {
  auto nanos = Nanos(static_cast<std::int64_t>(seconds * 1e9));
  return {Nanos(std::chrono::hours(1)) + nanos, Nanos(std::chrono::seconds(1'700'000'000)) + nanos};
}

}  // namespace engine::wireguard::testing
