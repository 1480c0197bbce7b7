#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine::netstack {

enum class AddressFamily { ipv4, ipv6 };

// A numeric IPv4 or IPv6 address without zone: the stack's own address and the
// targets it dials. There is no name resolution inside a tunnel.
class Address {
 public:
  // Only the dotted IPv4 form or an IPv6 literal without brackets or zone.
  static std::optional<Address> parse(std::string_view text);
  static Address ipv4(const std::array<std::uint8_t, 4>& bytes);
  static Address ipv6(const std::array<std::uint8_t, 16>& bytes);

  AddressFamily family() const { return family_; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const;
  std::string text() const;

  friend bool operator==(const Address&, const Address&) = default;

 private:
  AddressFamily family_ = AddressFamily::ipv4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace engine::netstack
