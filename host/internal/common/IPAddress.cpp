/*
 * Reads an address with inet_pton and classifies it by comparing its leading bytes with fixed
 * prefixes. parse tries IPv4 before IPv6 and records the family that matched; the predicates
 * branch on that family, because an IPv4 address uses only the first four bytes of the array.
 */
#include "host/internal/common/IPAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace engine::common {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  // inet_pton takes a C string, so it would not see text after a NUL.
  if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  IPAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes_.data()) == 1) {
    address.family_ = Family::v4;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes_.data()) == 1) {
    address.family_ = Family::v6;
    return address;
  }
  return std::nullopt;
}

bool IPAddress::is4In6() const {
  if (isV4()) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + 10, [](auto b) { return b == 0; }) && bytes_[10] == 0xff &&
         bytes_[11] == 0xff;
}

bool IPAddress::isPrivate() const {
  const auto& b = bytes_;
  // The mask keeps 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  if (isV4()) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  // Dropping the lowest bit lets both fc and fd match.
  return (b[0] & 0xfe) == 0xfc;
}

bool IPAddress::isUnspecified() const {
  const std::size_t size = isV4() ? 4 : 16;
  return std::all_of(bytes_.begin(), bytes_.begin() + size, [](auto b) { return b == 0; });
}

bool IPAddress::isLoopback() const {
  if (isV4()) return bytes_[0] == 127;
  return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](auto b) { return b == 0; }) && bytes_[15] == 1;
}

bool IPAddress::isMulticast() const {
  if (isV4()) return (bytes_[0] & 0xf0) == 224;
  return bytes_[0] == 0xff;
}

bool IPAddress::isLinkLocalUnicast() const {
  if (isV4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // Only the top two bits of the second byte count, which gives fe80::/10.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool privateIP(std::string_view text) {
  const auto address = IPAddress::parse(text);
  return address && !address->is4In6() && address->isPrivate();
}

}  // namespace engine::common
