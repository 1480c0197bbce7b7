#pragma once

#include <string_view>

namespace tovel {

// An origin of the shop's coordination service in its one canonical text: "https://"
// (exactly, lower case), a host (a name, an IPv4 literal or a bracketed IPv6
// literal) and an optional port, and nothing else: no user information, no path (a
// trailing "/" included), no query, no fragment. Such a text is a URL whose own text
// is the origin itself, so paths can be appended to it.
bool isCanonicalCoordinationOrigin(std::string_view origin);

}  // namespace tovel
