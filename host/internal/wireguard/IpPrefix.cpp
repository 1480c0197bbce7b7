#include "host/internal/wireguard/IpPrefix.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace engine::wireguard {

IpPrefix IpPrefix::of(int family, std::span<const std::uint8_t> address, std::uint8_t bits) {
  IpPrefix prefix;
  prefix.family = family;
  prefix.bits = bits;
  std::size_t size = prefix.addressSize();
  std::memcpy(prefix.address.data(), address.data(), std::min(size, address.size()));
  for (std::size_t i = 0; i < size; ++i) {
    // Prefix bits left from this byte on. For /20 the values are 20, 12, 4 and -4: two bytes stay
    // whole, the third is masked with 0xf0 and the last is cleared.
    int keep = static_cast<int>(bits) - static_cast<int>(8 * i);
    if (keep <= 0) {
      prefix.address[i] = 0;
    } else if (keep < 8) {
      prefix.address[i] &= static_cast<std::uint8_t>(0xff << (8 - keep));
    }
  }
  return prefix;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  auto bitsText = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, error] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The number must use up the whole text, so 24x is refused, and so is 0024 for its length.
  if (bitsText.empty() || bitsText.size() > 3 || error != std::errc() || end != bitsText.data() + bitsText.size()) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  if (host.find(':') == std::string::npos) {
    if (bits > 32 || inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return of(AF_INET, bytes, static_cast<std::uint8_t>(bits));
  }
  if (bits > 128 || inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return of(AF_INET6, bytes, static_cast<std::uint8_t>(bits));
}

std::string IpPrefix::toString() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(bits);
}

}  // namespace engine::wireguard
