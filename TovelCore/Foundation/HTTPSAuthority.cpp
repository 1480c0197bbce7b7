#include "TovelCore/Foundation/HTTPSAuthority.h"

namespace tovel {

std::optional<HTTPSAuthority> splitHTTPSAuthority(std::string_view text) {
  constexpr std::string_view prefix = "https://";
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto authority = text.substr(prefix.size());
  // Brackets are handled first because an IPv6 literal contains colons itself: "[fd00::1]:443"
  // splits into "[fd00::1]" and ":443".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return HTTPSAuthority{authority, authority.substr(0, close + 1), authority.substr(close + 1)};
  }
  const auto colon = authority.find(':');
  // Without a colon, substr(0, npos) takes the whole authority as the host.
  return HTTPSAuthority{authority, authority.substr(0, colon),
                        colon == std::string_view::npos ? std::string_view() : authority.substr(colon)};
}

}  // namespace tovel
