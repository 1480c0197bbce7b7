#pragma once

#include <optional>
#include <string>

namespace tovel {

// What the application bundle's information says about this build. It is fixed when the
// tree is configured; components take it by reference so that tests hand in their own.
struct BuildInfo {
  std::optional<std::string> identifier;     // reverse-DNS identifier of the application
  std::optional<std::string> version;        // build number, compared when replacing components
  std::optional<std::string> feedURL;        // the update feed's address
  std::optional<std::string> feedPublicKey;  // base64 of the key that signs update archives
  std::string updateHost;                    // the one host the feed and its archives come from
};

// The build's own information.
const BuildInfo& buildInfo();

}  // namespace tovel
