#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace engine::common {

// An IPv4 or IPv6 address read from text. A zone ("%eth0") is never accepted: no rule
// of the engine lets one through.
class IPAddress {
 public:
  enum class Family { v4, v6 };

  // Dotted-quad IPv4 without leading zeros, or any IPv6 text form.
  static std::optional<IPAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::v4; }
  // An IPv4 address written in IPv6 form (::ffff:0:0/96).
  bool is4In6() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
  bool isPrivate() const;
  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(bytes_).first(isV4() ? 4 : 16); }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  Family family_ = Family::v4;
  // IPv4 in the first four bytes.
  std::array<std::uint8_t, 16> bytes_{};
};

// The private-address rule: an address without zone, not an IPv4 address in IPv6
// form, inside one of the private prefixes.
bool privateIP(std::string_view text);

}  // namespace engine::common
