#pragma once

// The update feed: an RSS document whose items each announce one build.
//
//   <rss version="2.0"><channel>
//     <item>
//       <version>42</version>                      build number, dot-separated decimals
//       <shortVersion>2.1.0</shortVersion>         what the user is shown (optional)
//       <enclosure url="https://.../Halcyra-Tovel-2.1.0.zip" length="1048576"
//                  edSignature="<base64 of the archive's Ed25519 signature>"/>
//     </item>
//   </channel></rss>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace tovel {

struct UpdateItem {
  std::string version;
  std::optional<std::string> shortVersion;
  std::optional<std::string> fileURL;  // the archive's download address
  std::optional<std::uint64_t> length;
  std::optional<std::string> signature;
};

inline constexpr std::size_t maximumUpdateFeedBytes = 1 << 20;

// The feed's items with a well-formed build number, in document order; none when the
// text is not such a feed, is larger than the cap, or declares a document type.
std::optional<std::vector<UpdateItem>> parseUpdateFeed(halcyra::ByteSpan document);

// Negative, zero or positive as build number `a` is older than, equal to or newer than
// `b`; missing trailing parts count as zero ("2.1" == "2.1.0").
int compareBuildNumbers(const std::string& a, const std::string& b);
bool isBuildNumber(const std::string& text);

// The item with the highest build number that is newer than `running`, if any.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, const std::string& running);

}  // namespace tovel
