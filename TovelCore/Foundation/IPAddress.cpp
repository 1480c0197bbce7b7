/*
 * Parses IP literals with inet_pton and classifies them by their raw bytes. The number of bytes
 * kept, 4 or 16, is what later tells the two families apart.
 */
#include "TovelCore/Foundation/IPAddress.h"

#include <algorithm>

#include <arpa/inet.h>

#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

IPAddress IPAddress::parse(std::string_view text) {
  // inet_pton reads a C string: a NUL would end the literal early while the kept
  // text carried the hidden bytes after it.
  if (text.find('\0') != std::string_view::npos) throw TovelError(TovelError::invalidConfiguration);
  const std::string terminated(text);
  halcyra::Bytes bytes(4);
  if (inet_pton(AF_INET, terminated.c_str(), bytes.data()) == 1) return IPAddress(terminated, std::move(bytes));
  // IPv4 is tried first and needs 4 bytes. A successful IPv6 parse fills all 16, so nothing from
  // the first attempt remains.
  bytes.resize(16);
  if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) == 1) return IPAddress(terminated, std::move(bytes));
  throw TovelError(TovelError::invalidConfiguration);
}

bool IPAddress::isPrivate() const {
  const auto& b = bytes_;
  if (isIPv4()) return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  // The mask drops the lowest bit, so 0xFC and 0xFD match while 0xFB and 0xFE do not.
  return (b[0] & 0xFE) == 0xFC;
}

bool IPAddress::isUsableUnicast() const {
  const auto& b = bytes_;
  // The test for 224 and above takes in multicast and everything after it, including
  // 255.255.255.255.
  if (isIPv4()) return !(b[0] == 0 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254));
  const auto zero = [](std::uint8_t x) { return x == 0; };
  if (std::all_of(b.begin(), b.end(), zero)) return false;
  if (std::all_of(b.begin(), b.end() - 1, zero) && b[15] == 1) return false;
  if (b[0] == 0xFF) return false;
  // The top two bits of the second byte complete the /10 prefix: 0xBF masks to 0x80 and is
  // link-local, 0xC0 stays 0xC0 and is not.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  // A mapped address needs ten leading zero bytes and then FF FF, so one non-zero byte among the
  // ten settles it as usable.
  if (!std::all_of(b.begin(), b.begin() + 10, zero)) return true;
  return !(b[10] == 0xFF && b[11] == 0xFF);
}

std::ostream& operator<<(std::ostream& out, const IPAddress& address) { return out << address.text(); }

}  // namespace tovel
