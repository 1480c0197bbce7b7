#include "TovelMac/ShopBrowser/SessionCookieHeader.h"

#include <cstring>
#include <memory>

namespace tovel {

std::optional<std::string> sessionCookieHeader(GList* cookies) {
  GSList* kept = nullptr;
  for (GList* item = cookies; item != nullptr; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    // A session cookie that may travel in the clear is not the console's.
    if (std::strcmp(soup_cookie_get_name(cookie), shopSessionCookieName) == 0 && soup_cookie_get_secure(cookie)) {
      kept = g_slist_append(kept, cookie);
    }
  }
  if (kept == nullptr) return std::nullopt;
  const std::unique_ptr<char, decltype(&g_free)> header(soup_cookies_to_cookie_header(kept), g_free);
  g_slist_free(kept);
  return std::string(header.get());
}

}  // namespace tovel
