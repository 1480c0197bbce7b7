/*
 * Decides whether a connection signal may be used at a given time, and keeps its contents out of
 * printed output. Validation goes from identity fields to times, credentials and candidates, and
 * every failure gives the same error.
 */
#include "host/internal/traversal/Signal.h"

#include <algorithm>
#include <ostream>
#include <set>

#include "common/CheckedArithmetic.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/traversal/Candidate.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::traversal {
namespace {

constexpr std::int64_t createdAheadTolerance = 60;
constexpr std::int64_t longestLifetime = 14400;
// The longest lifetime plus the tolerance, 14400 + 60, for a signal whose creation time lies up to
// a minute ahead.
constexpr std::int64_t lifetimeWithTolerance = 14460;
constexpr std::size_t shortestPassword = 22;

}  // namespace

bool matchesIceCredentialPattern(std::string_view text) {
  if (text.size() < 4 || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

common::Status Signal::validate(std::int64_t now, bool publicOnly) const {
  constexpr auto invalid = common::errors::invalidOrExpiredConnectionCode;
  if (!common::privateIP(peerAddress) || version != 1 || !isHexOfBytes(sessionID, 16) ||
      (side != "host" && side != "client") || !isLowerUUID(siteID) || !isHexOfBytes(siteHash, 32) ||
      !validKey(hostKey) || !validKey(peerKey) || hostKey == peerKey) {
    return invalid;
  }
  using halcyra::exactDifference;
  // The times come from outside and may be extreme, so exactDifference is used where plain
  // subtraction could overflow. Expiry is exclusive: a signal with expires equal to now is
  // refused.
  if (exactDifference(created, now) > createdAheadTolerance ||
      exactDifference(now, created) > lifetimeWithTolerance || exactDifference(expires, now) <= 0 ||
      exactDifference(expires, created) > longestLifetime || exactDifference(expires, now) > lifetimeWithTolerance) {
    return invalid;
  }
  if (!matchesIceCredentialPattern(username) || !matchesIceCredentialPattern(password) ||
      password.size() < shortestPassword) {
    return invalid;
  }
  if (candidates.empty() || candidates.size() > mostCandidates) return invalid;
  // The views point into candidates, which does not change during the loop. Repeats are found by
  // exact text.
  std::set<std::string_view> seen;
  for (const auto& text : candidates) {
    if (!seen.insert(text).second || !candidate(text, publicOnly)) return invalid;
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const Signal&) { return out << "<private short-lived connection code>"; }

}  // namespace engine::traversal
