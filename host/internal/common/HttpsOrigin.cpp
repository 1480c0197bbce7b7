/*
 * Takes an https origin apart from left to right: the fixed prefix, then a bracketed or plain
 * host, then a rest that must be empty or a colon with digits. Host and port are copied as
 * written, with no change of letter case.
 */
#include "host/internal/common/HttpsOrigin.h"

#include <algorithm>

#include "common/UriText.h"
#include "host/internal/common/IPAddress.h"

namespace engine::common {
namespace {

constexpr std::string_view prefix = "https://";

}  // namespace

std::optional<HttpsOrigin> HttpsOrigin::parse(std::string_view text) {
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view authority = text.substr(prefix.size());
  HttpsOrigin origin;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    const auto address = IPAddress::parse(literal);
    if (!address || address->isV4()) return std::nullopt;
    origin.host = std::string(literal);
    origin.ipv6Literal = true;
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    const std::string_view name = authority.substr(0, colon);
    // The name runs to the first colon or the end, so a "/", "?" or "@" inside it is refused here.
    if (name.empty() || !std::all_of(name.begin(), name.end(), halcyra::isRegNameCharacter)) return std::nullopt;
    origin.host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    // Also refuses a lone ":" that some parsers keep as an empty port.
    if (rest[0] != ':' || !halcyra::isDigits(rest.substr(1))) return std::nullopt;
    origin.port = std::string(rest.substr(1));
  }
  return origin;
}

}  // namespace engine::common
