#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace engine::wireguard {

// Where a peer's datagrams go to and came from: a UDP address (IPv4 or IPv6 with
// scope) plus, for binds that use it, the local source address and interface the
// last datagram arrived on. A plain value, so that the data path never allocates.
class Endpoint {
 public:
  static constexpr std::size_t maxBytes = 18;  // 16 address bytes + 2 port bytes

  Endpoint() = default;
  static Endpoint ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  static Endpoint ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port, std::uint32_t scopeId = 0);
  // nullopt for a family other than AF_INET or AF_INET6 or a short length.
  static std::optional<Endpoint> fromSockaddr(const sockaddr* address, socklen_t length);
  // "192.0.2.1:51820" or "[2001:db8::1]:51820" / "[fe80::1%eth0]:51820"; numeric only.
  static std::optional<Endpoint> parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  int family() const { return family_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scopeId() const { return scopeId_; }
  // The destination address: 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> dstIP() const;
  // Address then port in network order; the cookie of a handshake is bound to it.
  std::span<const std::uint8_t> dstToBytes(std::array<std::uint8_t, maxBytes>& out) const;
  // As the configuration text writes it ("192.0.2.1:51820", "[2001:db8::1]:51820").
  std::string dstToString() const;
  socklen_t toSockaddr(sockaddr_storage& out) const;

  // Sticky source: binds that answer from the address a datagram was sent to set
  // this; the device clears it when the path may have changed.
  void setSource(const in_pktinfo& info);
  void setSource(const in6_pktinfo& info);
  void clearSrc() { hasSource_ = false; }
  bool hasSource() const { return hasSource_; }
  const in_pktinfo& source4() const { return source4_; }
  const in6_pktinfo& source6() const { return source6_; }

  // Compares the destination only.
  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  int family_ = 0;
  std::uint16_t port_ = 0;
  std::uint32_t scopeId_ = 0;
  std::array<std::uint8_t, 16> address_{};
  bool hasSource_ = false;
  in_pktinfo source4_{};
  in6_pktinfo source6_{};
};

}  // namespace engine::wireguard
