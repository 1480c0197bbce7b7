#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel {

// An accepted HTTPS origin, taken apart. `host` is as written, with the brackets of
// an IPv6 literal.
struct OriginURL {
  std::string absoluteString;
  std::string host;
  std::optional<std::uint16_t> port;

  friend bool operator==(const OriginURL&, const OriginURL&) = default;
};

// The rules for names and addresses that the records carry. Pure functions.
struct ConfigurationRules {
  ConfigurationRules() = delete;

  // A lower-case DNS name of at least two labels that is not local and not all
  // digits and dots.
  static bool isValidHostName(std::string_view host);
  // Port 1-65535; the host a usable unicast literal (IPv6 without brackets) or a
  // valid host name. Throws TovelError::invalidConfiguration.
  static void validateEndpoint(std::string_view host, std::int64_t port);
  // Exactly "https://" host [":443" | ":3443"], where host is a valid host name, a
  // private IPv4 literal or a bracketed private IPv6 literal. Throws
  // TovelError::invalidConfiguration.
  static OriginURL validateHTTPSOrigin(std::string_view origin);
  // Any scalar of general category Cc or Cf. Text that is not UTF-8 counts as
  // holding one.
  static bool containsControlCharacters(std::string_view text);
};

}  // namespace tovel
