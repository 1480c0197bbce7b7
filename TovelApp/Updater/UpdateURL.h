#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovel {

// A URL split into its components as written (percent-encoding kept), without resolving
// it against any base.
struct UpdateURLParts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<unsigned> port;
  std::string path;
  std::optional<std::string> query;     // present, possibly empty, when the URL has "?"
  std::optional<std::string> fragment;  // likewise for "#"
};

// None for text that is not a URL: no scheme, a character outside the URL alphabet, a
// broken percent escape, or a port that is not a number.
std::optional<UpdateURLParts> splitUpdateURL(std::string_view text);

// Whether `url` is the application's own update feed (`feed`) or one of its release
// archives on `updateHost`.
bool isTrustedUpdateURL(std::string_view url, bool feed, std::string_view updateHost);

inline constexpr std::string_view updateFeedPath = "/halcyra-tovel/appcast.xml";
inline constexpr std::string_view updateReleasesPath = "/halcyra-tovel/releases/";

}  // namespace tovel
