#pragma once

#include <optional>
#include <string>

#include <libsoup/soup.h>

namespace tovel {

// The console's session cookie as the API client sends it back.
inline constexpr const char* shopSessionCookieName = "__Host-halcyra_session";

// The value of a "Cookie" header that carries only the secure cookies named
// `shopSessionCookieName` among `cookies` (SoupCookie*), none when there is none.
std::optional<std::string> sessionCookieHeader(GList* cookies);

}  // namespace tovel
