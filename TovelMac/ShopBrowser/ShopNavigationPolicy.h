#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovel {

enum class NavigationVerdict { allow, cancel, download };

// What the shop browser lets its view show, fetch and save: only the shop's own
// origin, and while closing nothing but the blank page. Pure; no view needed.
class ShopNavigationPolicy {
 public:
  explicit ShopNavigationPolicy(std::string httpsOrigin) : origin_(std::move(httpsOrigin)) {}

  // Scheme exactly "https", the origin's host as exact text, the same effective port
  // (none counts as 443), and no user name or password. Path, query and fragment are
  // not looked at.
  bool isAllowed(std::string_view url) const;

  // A navigation of the view. `blankAllowed` holds while the browser blanks its view
  // itself (closing, or a pin that failed at commit).
  NavigationVerdict forAction(bool closing, bool blankAllowed, const std::optional<std::string>& url,
                              bool asksForDownload) const;
  // A response for the view: shown when the view can show its type, else saved.
  NavigationVerdict forResponse(bool closing, const std::optional<std::string>& url, bool canShowType) const;
  // Whether a download may be given a file at all (before the save panel is asked).
  bool mayChooseDestination(bool closing, const std::optional<std::string>& responseURL) const;

 private:
  std::string origin_;
};

}  // namespace tovel
