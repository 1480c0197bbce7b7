#include "TovelMac/ShopBrowser/ShopNavigationPolicy.h"

#include <memory>

#include <glib.h>

namespace tovel {
namespace {

constexpr int defaultHTTPSPort = 443;

struct Components {
  std::optional<std::string> userInfo;
  std::optional<std::string> host;
  int port = -1;
};

std::optional<Components> split(std::string_view url) {
  const std::string text(url);
  gchar* userInfo = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  if (!g_uri_split(text.c_str(), G_URI_FLAGS_NONE, nullptr, &userInfo, &host, &port, nullptr, nullptr, nullptr,
                   nullptr)) {
    return std::nullopt;
  }
  const std::unique_ptr<gchar, decltype(&g_free)> ownedUser(userInfo, g_free);
  const std::unique_ptr<gchar, decltype(&g_free)> ownedHost(host, g_free);
  Components parts;
  if (userInfo != nullptr) parts.userInfo = userInfo;
  if (host != nullptr) parts.host = host;
  parts.port = port;
  return parts;
}

// The scheme as written; GLib's parser would lower-case it.
bool hasExactHTTPSScheme(std::string_view url) { return url.starts_with("https:"); }

}  // namespace

bool ShopNavigationPolicy::isAllowed(std::string_view url) const {
  if (!hasExactHTTPSScheme(url)) return false;
  const auto origin = split(origin_);
  const auto candidate = split(url);
  if (!origin || !candidate) return false;
  if (origin->host != candidate->host) return false;
  const int originPort = origin->port < 0 ? defaultHTTPSPort : origin->port;
  const int candidatePort = candidate->port < 0 ? defaultHTTPSPort : candidate->port;
  if (originPort != candidatePort) return false;
  return !candidate->userInfo.has_value();
}

NavigationVerdict ShopNavigationPolicy::forAction(bool closing, bool blankAllowed,
                                                  const std::optional<std::string>& url,
                                                  bool asksForDownload) const {
  if (!url) return NavigationVerdict::cancel;
  if (closing) return *url == "about:blank" ? NavigationVerdict::allow : NavigationVerdict::cancel;
  if (blankAllowed && *url == "about:blank") return NavigationVerdict::allow;
  if (!isAllowed(*url)) return NavigationVerdict::cancel;
  return asksForDownload ? NavigationVerdict::download : NavigationVerdict::allow;
}

NavigationVerdict ShopNavigationPolicy::forResponse(bool closing, const std::optional<std::string>& url,
                                                    bool canShowType) const {
  if (closing || !url || !isAllowed(*url)) return NavigationVerdict::cancel;
  return canShowType ? NavigationVerdict::allow : NavigationVerdict::download;
}

bool ShopNavigationPolicy::mayChooseDestination(bool closing, const std::optional<std::string>& responseURL) const {
  return !closing && responseURL && isAllowed(*responseURL);
}

}  // namespace tovel
