#pragma once

#include <cstdint>
#include <string>

#include "common/UnixTime.h"
#include "host/internal/traversal/Signal.h"

namespace engine::traversal {

// A skeleton as an introduction challenge would give it, valid for 80 seconds after now.
inline Signal signalSkeleton(const std::string& side, const std::string& sessionID = std::string(32, 'a'),
                             std::int64_t now = halcyra::unixNow()) {
  Signal s;
  s.version = 1;
  s.sessionID = sessionID;
  s.side = side;
  s.siteID = "0f0e0d0c-0b0a-4908-8706-050403020100";
  s.siteHash = std::string(64, 'b');
  s.hostKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  s.peerKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  s.peerAddress = "10.44.0.2";
  s.created = now - 10;
  s.expires = now + 80;
  return s;
}

}  // namespace engine::traversal
