/*
 * Judges by text alone whether a string is a bare https origin; nothing is resolved and no URL
 * parser takes part. The scheme is cut off first, then delimiters that cannot belong to a host and
 * port are refused. What remains takes one of two branches, bracketed IPv6 or plain host, and both
 * share the port check.
 */
#include "TovelMac/RemoteEnrollmentSession/CoordinationOrigin.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tovel {
namespace {

bool isNameCharacter(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isIPv6Character(unsigned char c) { return std::isxdigit(c) != 0 || c == ':' || c == '.'; }

bool isPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
  // The length check above keeps stoul in range: five digits give at most 99999, so "65536" fails
  // here and "123456" before it.
  return std::stoul(std::string(digits)) <= 65535;
}

}  // namespace

bool isCanonicalCoordinationOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view authority = origin.substr(scheme.size());
  // Anything that starts a path, query or fragment, or user information, is not an origin.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8443" close is 4, so the host is "::1" and rest is ":8443".
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      if (!isPort(port)) return false;
    }
    return host.find(':') != std::string_view::npos &&
           std::all_of(host.begin(), host.end(), [](unsigned char c) { return isIPv6Character(c); });
  }
  // Splitting at the first colon also refuses IPv6 without brackets: "a::1" leaves ":1" as the
  // port, which is not all digits.
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!isPort(port)) return false;
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) { return isNameCharacter(c); });
}

}  // namespace tovel
