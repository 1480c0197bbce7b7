#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::common {

// An https origin as the engine accepts one: "https://" and an authority, nothing
// else, in the form that writing the parsed URL back would give. No user information,
// no path (not even "/"), no query (not even a lone "?"), no fragment; the host is an
// IPv6 literal in brackets or a name of RFC 3986 unreserved and sub-delimiter
// characters; a port is one or more digits after ":". Percent escapes are refused.
struct HttpsOrigin {
  std::string host;  // without brackets
  std::string port;  // empty when absent
  bool ipv6Literal = false;

  static std::optional<HttpsOrigin> parse(std::string_view text);
};

}  // namespace engine::common
