#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace tovel {

// An IPv4 or IPv6 literal: the text exactly as given (never normalised) and its
// bytes in network order.
class IPAddress {
 public:
  // Plain dotted-quad IPv4 or IPv6 text only: no brackets, zones, prefixes, blanks
  // or NUL bytes. Throws TovelError::invalidConfiguration.
  static IPAddress parse(std::string_view text);

  const std::string& text() const { return text_; }
  const halcyra::Bytes& bytes() const { return bytes_; }
  bool isIPv4() const { return bytes_.size() == 4; }

  // 10/8, 172.16/12, 192.168/16 and fc00::/7.
  bool isPrivate() const;
  // Not unspecified, loopback, multicast, link-local, broadcast or IPv4-mapped.
  bool isUsableUnicast() const;

  // Two texts of one address are two different values.
  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  IPAddress(std::string text, halcyra::Bytes bytes) : text_(std::move(text)), bytes_(std::move(bytes)) {}

  std::string text_;
  halcyra::Bytes bytes_;
};

std::ostream& operator<<(std::ostream& out, const IPAddress& address);

}  // namespace tovel
