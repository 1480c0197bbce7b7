#include "host/internal/traversal/Signal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <set>

#include "common/Base64.h"
#include "common/CheckedArithmetic.h"
#include "common/Hex.h"
#include "common/Uuid.h"
#include "host/internal/traversal/Candidate.h"
#include "host/internal/traversal/IceEndpoint.h"

namespace engine::traversal {
namespace {

constexpr std::int64_t createdAheadTolerance = 60;
constexpr std::int64_t longestLifetime = 14400;
constexpr std::int64_t lifetimeWithTolerance = 14460;
constexpr std::size_t shortestPassword = 22;
constexpr std::size_t mostCandidates = 8;

bool isHexForBytes(std::string_view text, std::size_t count) {
  const auto bytes = halcyra::decodeHex(text);
  return bytes && bytes->size() == count;
}

bool isLowerCaseUuid(std::string_view text) {
  const auto uuid = halcyra::Uuid::parse(text);
  return uuid && uuid->lowerText() == text;
}

bool isValidKey(std::string_view text) {
  const auto bytes = halcyra::base64Decode(text);
  return bytes && bytes->size() == 32 && std::any_of(bytes->begin(), bytes->end(), [](auto b) { return b != 0; });
}

// 10/8, 172.16/12, 192.168/16 and fc00::/7; no zone, no IPv4 in IPv6 form.
bool isPrivateAddress(const std::string& text) {
  if (const auto v4 = parseIpv4Address(text)) {
    const auto& a = *v4;
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // fc00::/7 never holds a mapped IPv4 address, so the IPv6 forms of IPv4 fail below.
  if (text.find('%') != std::string::npos) return false;
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  return (v6[0] & 0xFE) == 0xFC;
}

}  // namespace

bool matchesIceCredentialPattern(std::string_view text) {
  if (text.size() < 4 || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

common::Status Signal::validate(std::int64_t now, bool publicOnly) const {
  constexpr auto invalid = common::errors::invalidOrExpiredConnectionCode;
  if (!isPrivateAddress(peerAddress) || version != 1 || !isHexForBytes(sessionID, 16) ||
      (side != "host" && side != "client") || !isLowerCaseUuid(siteID) || !isHexForBytes(siteHash, 32) ||
      !isValidKey(hostKey) || !isValidKey(peerKey) || hostKey == peerKey) {
    return invalid;
  }
  using halcyra::exactDifference;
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
  std::set<std::string_view> seen;
  for (const auto& text : candidates) {
    if (!seen.insert(text).second || !candidate(text, publicOnly)) return invalid;
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const Signal&) { return out << "<private short-lived connection code>"; }

}  // namespace engine::traversal
