/*
 * Applies and prints a WireGuard device's configuration as key=value lines. A set takes effect
 * line by line, so the lines before a bad one stay in force. Lines configure the device until the
 * first public_key line; from there on they belong to the peer section it opened, and nothing
 * leads back to the device keys. Switching a keepalive on is held back to the end of its section,
 * which is why both the error paths and the normal end of a set go through finish. A get copies
 * the changing fields of a peer under its mutex and formats them afterwards.
 */
#include "host/internal/wireguard/Uapi.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/Hex.h"
#include "common/SecretBytes.h"

namespace engine::wireguard {
namespace {

// Parses in 64 bits and then checks the range of T, so 65536 for a 16-bit T gives nullopt instead
// of wrapping to 0. The end check refuses trailing text: "0x10" stops at the x after reading 0.
template <typename T>
std::optional<T> parseUnsigned(std::string_view text) {
  // The largest 64-bit value has 20 digits.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// 64 lower-case hex digits into a key; the decoded copy is wiped.
template <typename Key>
bool parseKey(std::string_view text, Key& out) {
  auto bytes = halcyra::decodeLowerHex(text);
  if (!bytes || bytes->size() != keySize) {
    // A key of the wrong length may still hold most of a real one, so it is wiped too.
    if (bytes) halcyra::wipe(*bytes);
    return false;
  }
  std::memcpy(out.data(), bytes->data(), keySize);
  halcyra::wipe(*bytes);
  return true;
}

Error invalid(std::string_view key) { return Error::invalidArgument("invalid value for " + std::string(key)); }

// The peer a section configures. A dummy takes the lines of a section that names
// our own key, a removed peer, or a peer that update_only kept from being created.
struct PeerSection {
  std::shared_ptr<Peer> peer;
  bool dummy = false;
  // True only when this section added the peer; update_only takes back just those.
  bool created = false;
  bool keepaliveTurnedOn = false;
};

class Applier {
 public:
  Applier(ProtocolCore& core, UapiHost& host, const Instant& now, CoreOutput& out)
      : core_(core), host_(host), now_(now), out_(out) {}

  Status line(std::string_view key, std::string_view value) {
    // Tested before the section, because public_key both ends one peer and begins the next.
    if (key == "public_key") return startPeer(value);
    if (!section_) return deviceLine(key, value);
    return peerLine(key, value);
  }

  void finish() { endPeer(); }

 private:
  Status deviceLine(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      PrivateKey privateKey;
      if (!parseKey(value, privateKey)) return invalid(key);
      core_.setPrivateKey(privateKey);
      return {};
    }
    if (key == "listen_port") {
      auto port = parseUnsigned<std::uint16_t>(value);
      if (!port) return invalid(key);
      if (auto status = host_.setListenPort(*port); !status) {
        return Error::failed("failed to set listen_port: " + status.error().message());
      }
      return {};
    }
    if (key == "fwmark") {
      auto mark = parseUnsigned<std::uint32_t>(value);
      if (!mark) return invalid(key);
      if (auto status = host_.setFwmark(*mark); !status) {
        return Error::failed("failed to set fwmark: " + status.error().message());
      }
      return {};
    }
    if (key == "replace_peers") {
      if (value != "true") return invalid(key);
      core_.removeAllPeers();
      return {};
    }
    return Error::invalidArgument("invalid device key " + std::string(key));
  }

  Status startPeer(std::string_view value) {
    // Comes before the new key is parsed, so the previous peer gets its keepalive even if this
    // line is bad.
    endPeer();
    PublicKey key{};
    if (!parseKey(value, key)) return invalid("public_key");
    section_ = PeerSection{};
    if (core_.publicKey() == key) {
      section_->dummy = true;
      return {};
    }
    section_->peer = core_.findPeer(key);
    if (!section_->peer) {
      auto added = core_.addPeer(key, now_, out_);
      // The section now has a null peer without being a dummy. endPeer does not touch it, since
      // keepaliveTurnedOn is still false, and uapiSet stops at this error.
      if (!added) return added.error();
      section_->peer = *added;
      section_->created = true;
    }
    return {};
  }

  // Later lines of the section are still parsed and can still fail, but no longer change a peer.
  void becomeDummy() {
    section_->peer.reset();
    section_->dummy = true;
  }

  Status peerLine(std::string_view key, std::string_view value) {
    PeerSection& s = *section_;
    if (key == "update_only") {
      if (value != "true") return invalid(key);
      // The public_key line has already created the peer, so that is undone here. A peer that
      // existed before the section stays.
      if (s.created && !s.dummy) {
        core_.removePeer(s.peer->publicKey);
        becomeDummy();
      }
      return {};
    }
    if (key == "remove") {
      if (value != "true") return invalid(key);
      // The flag keeps a second remove line from using the null peer. Until becomeDummy, the
      // section's own reference keeps the peer and its key alive.
      if (!s.dummy) core_.removePeer(s.peer->publicKey);
      becomeDummy();
      return {};
    }
    if (key == "preshared_key") {
      PresharedKey psk;
      if (!parseKey(value, psk)) return invalid(key);
      if (!s.dummy) core_.setPresharedKey(*s.peer, psk);
      return {};
    }
    if (key == "endpoint") {
      auto endpoint = host_.parseEndpoint(value);
      if (!endpoint) return Error::invalidArgument("invalid value for endpoint: " + endpoint.error().message());
      if (!s.dummy) core_.setEndpoint(*s.peer, *endpoint);
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto seconds = parseUnsigned<std::uint16_t>(value);
      if (!seconds) return invalid(key);
      if (!s.dummy) {
        std::uint16_t old;
        {
          std::lock_guard lock(s.peer->mutex);
          old = s.peer->persistentKeepaliveInterval;
          s.peer->persistentKeepaliveInterval = *seconds;
        }
        // From 0 to 25 counts as switched on, from 25 to 30 does not. Once set, the flag survives
        // further interval lines in the section.
        s.keepaliveTurnedOn = s.keepaliveTurnedOn || (old == 0 && *seconds != 0);
      }
      return {};
    }
    if (key == "replace_allowed_ips") {
      if (value != "true") return invalid(key);
      if (!s.dummy) core_.removeAllowedIps(s.peer);
      return {};
    }
    if (key == "allowed_ip") {
      auto prefix = IpPrefix::parse(value);
      if (!prefix) return invalid(key);
      if (!s.dummy) core_.addAllowedIp(s.peer, *prefix);
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") return invalid(key);
      return {};
    }
    return Error::invalidArgument("invalid peer key " + std::string(key));
  }

  // A keepalive interval switched on sends one at once (and with it a handshake).
  void endPeer() {
    // No section is open when the text held device lines only, or after a bad public_key.
    if (!section_) return;
    if (!section_->dummy && section_->keepaliveTurnedOn) {
      std::uint16_t seconds;
      {
        std::lock_guard lock(section_->peer->mutex);
        seconds = section_->peer->persistentKeepaliveInterval;
        section_->peer->persistentKeepaliveInterval = 0;
      }
      core_.setPersistentKeepalive(*section_->peer, seconds, now_, out_);
    }
    section_.reset();
  }

  ProtocolCore& core_;
  UapiHost& host_;
  const Instant& now_;
  CoreOutput& out_;
  // Empty until the first public_key line; this alone decides between deviceLine and peerLine.
  std::optional<PeerSection> section_;
};

}  // namespace

Status uapiSet(ProtocolCore& core, UapiHost& host, std::string_view text, const Instant& now, CoreOutput& out) {
  Applier applier(core, host, now, out);
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a newline, end is npos and substr takes the rest, so the last line needs no
    // terminator.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) break;  // a blank line ends the operation
    auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      // Peers configured before the bad line still get their pending keepalive.
      applier.finish();
      return Error::invalidArgument("line without '='");
    }
    if (auto status = applier.line(line.substr(0, equals), line.substr(equals + 1)); !status) {
      applier.finish();
      return status;
    }
  }
  applier.finish();
  return {};
}

// The result carries the private and preshared keys in hex, so the caller holds a secret.
std::string uapiGet(const ProtocolCore& core, const UapiHost& host) {
  std::string out;
  auto add = [&](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  if (auto key = core.privateKey()) {
    std::string hex = halcyra::lowerHex(key->span());
    add("private_key", hex);
    halcyra::wipe(hex);
  }
  // Port 0 and mark 0 mean unset, and their lines are left out.
  if (host.listenPort() != 0) add("listen_port", std::to_string(host.listenPort()));
  if (host.fwmark() != 0) add("fwmark", std::to_string(host.fwmark()));
  for (const auto& peer : core.peers()) {
    std::string psk;
    std::optional<Endpoint> endpoint;
    std::optional<Nanos> handshake;
    std::uint16_t keepalive;
    {
      // One hold of the mutex gives values that belong together; formatting and the allowed IP
      // query run after it is released.
      std::lock_guard lock(peer->mutex);
      psk = halcyra::lowerHex(peer->handshake.presharedKey.span());
      endpoint = peer->endpoint;
      handshake = peer->lastHandshakeWall;
      keepalive = peer->persistentKeepaliveInterval;
    }
    // Goes first because this key opens a section when the text is read by a set.
    add("public_key", halcyra::lowerHex(peer->publicKey));
    add("preshared_key", psk);
    halcyra::wipe(psk);
    add("protocol_version", "1");
    if (endpoint) add("endpoint", endpoint->dstToString());
    // A peer without a handshake reports 0 in both fields. Otherwise 1500000000 ns becomes 1 s and
    // 500000000 ns.
    auto nanos = handshake.value_or(Nanos(0)).count();
    add("last_handshake_time_sec", std::to_string(nanos / 1'000'000'000));
    add("last_handshake_time_nsec", std::to_string(nanos % 1'000'000'000));
    add("tx_bytes", std::to_string(peer->txBytes.load()));
    add("rx_bytes", std::to_string(peer->rxBytes.load()));
    add("persistent_keepalive_interval", std::to_string(keepalive));
    for (const auto& prefix : core.allowedIpsOf(peer)) add("allowed_ip", prefix.toString());
  }
  add("errno", "0");
  return out;
}

}  // namespace engine::wireguard
