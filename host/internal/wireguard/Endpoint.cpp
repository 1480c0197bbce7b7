/*
 * Converts a UDP destination between the kernel's socket address, the configuration text and a
 * compact byte form. Data enters through fromSockaddr or parse, both of which end in the ipv4 or
 * ipv6 factory, and leaves through toSockaddr, dstToString or dstToBytes. In between, the port is
 * held in host byte order and the address in network order. The family decides how many address
 * bytes count, and a default-constructed endpoint, with family 0, yields an empty address, an
 * empty string and a zero socket length.
 */
#include "host/internal/wireguard/Endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace engine::wireguard {

// Fills only the first 4 of the 16 address bytes; the rest stay zero, which lets operator==
// compare the whole array for either family.
Endpoint Endpoint::ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.family_ = AF_INET;
  endpoint.port_ = port;
  std::memcpy(endpoint.address_.data(), address.data(), 4);
  return endpoint;
}

Endpoint Endpoint::ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port, std::uint32_t scopeId) {
  Endpoint endpoint;
  endpoint.family_ = AF_INET6;
  endpoint.port_ = port;
  endpoint.scopeId_ = scopeId;
  endpoint.address_ = address;
  return endpoint;
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  // The length is checked before the copy, so a truncated address is never read past its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return ipv4(bytes, ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    // A v4-mapped sender is the IPv4 peer it stands for, so roaming compares equal.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      return ipv4({bytes[12], bytes[13], bytes[14], bytes[15]}, ntohs(in6.sin6_port));
    }
    return ipv6(bytes, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits are enough for 65535 and cannot overflow unsigned, so 65536 to 99999 reach the
  // range check below and fail there. Port 0 passes.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string host;
  std::string_view portText;
  if (text.front() == '[') {
    auto close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4, a colon must follow at 5, and the port starts
    // at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    std::uint32_t scope = 0;
    // inet_pton takes no zone, so "fe80::1%eth0" is split into "fe80::1" and "eth0" first.
    if (auto percent = host.find('%'); percent != std::string::npos) {
      std::string zone = host.substr(percent + 1);
      host.resize(percent);
      if (zone.empty()) return std::nullopt;
      unsigned numeric = 0;
      auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), numeric);
      // Only a zone that is a number to its last character is taken as an index; "3x" stops after
      // the 3 and is looked up as an interface name instead.
      if (error == std::errc() && end == zone.data() + zone.size()) {
        scope = numeric;
      } else {
        scope = if_nametoindex(zone.c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    in6_addr address{};
    auto port = parsePort(portText);
    if (!port || inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &address, 16);
    return ipv6(bytes, *port, scope);
  }
  auto colon = text.rfind(':');
  // The first and last colon must be the same one, which turns away IPv6 text without brackets.
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  host = std::string(text.substr(0, colon));
  auto port = parsePort(text.substr(colon + 1));
  in_addr address{};
  if (!port || inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, 4);
  return ipv4(bytes, *port);
}

// The span points into this endpoint, so it must not outlive it or be kept across an assignment.
std::span<const std::uint8_t> Endpoint::dstIP() const {
  return {address_.data(), family_ == AF_INET ? 4u : family_ == AF_INET6 ? 16u : 0u};
}

std::span<const std::uint8_t> Endpoint::dstToBytes(std::array<std::uint8_t, maxBytes>& out) const {
  auto ip = dstIP();
  std::memcpy(out.data(), ip.data(), ip.size());
  // High byte first: port 51820 is written as 0xCA, 0x6C. The result is 6 bytes for IPv4 and 18
  // for IPv6, without the scope.
  out[ip.size()] = static_cast<std::uint8_t>(port_ >> 8);
  out[ip.size() + 1] = static_cast<std::uint8_t>(port_);
  return {out.data(), ip.size() + 2};
}

std::string Endpoint::dstToString() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) {
    inet_ntop(AF_INET, address_.data(), buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port_);
  }
  if (family_ == AF_INET6) {
    inet_ntop(AF_INET6, address_.data(), buffer, sizeof buffer);
    std::string text = "[" + std::string(buffer);
    // The scope is written as a number even if it was parsed from a name; parse reads that form
    // back.
    if (scopeId_ != 0) text += "%" + std::to_string(scopeId_);
    return text + "]:" + std::to_string(port_);
  }
  return {};
}

socklen_t Endpoint::toSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family_ == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, address_.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family_ == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port_);
    in6->sin6_scope_id = scopeId_;
    std::memcpy(&in6->sin6_addr, address_.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// Both overloads share one flag, which doesn't tell which family's source was set last.
void Endpoint::setSource(const in_pktinfo& info) {
  source4_ = info;
  hasSource_ = true;
}

void Endpoint::setSource(const in6_pktinfo& info) {
  source6_ = info;
  hasSource_ = true;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  return a.family_ == b.family_ && a.port_ == b.port_ && a.scopeId_ == b.scopeId_ && a.address_ == b.address_;
}

}  // namespace engine::wireguard
