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

template <typename T>
bool read(const nlohmann::json& object, const char* key, T& out) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) return false;
    out = found->template get<std::string>();
  } else {
    if (!found->is_number_integer()) return false;
    if (found->is_number_unsigned() &&
        found->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    out = found->template get<std::int64_t>();
  }
  return true;
}

}  // namespace

bool matchesIceCredentialPattern(std::string_view text) {
  if (text.size() < 4 || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

nlohmann::ordered_json Signal::toJson() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["sessionID"] = sessionID;
  out["side"] = side;
  out["siteID"] = siteID;
  out["siteHash"] = siteHash;
  out["hostKey"] = hostKey;
  out["peerKey"] = peerKey;
  out["peerAddress"] = peerAddress;
  out["created"] = created;
  out["expires"] = expires;
  out["username"] = username;
  out["password"] = password;
  out["candidates"] = candidates;
  return out;
}

std::string Signal::encode() const { return toJson().dump(); }

std::optional<Signal> Signal::fromJson(const nlohmann::json& value) {
  static const std::set<std::string> declared{"version", "sessionID", "side",    "siteID",   "siteHash",
                                              "hostKey", "peerKey",   "peerAddress", "created", "expires",
                                              "username", "password", "candidates"};
  if (!value.is_object() || value.size() != declared.size()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (declared.count(key) == 0) return std::nullopt;
  }
  Signal out;
  if (!read(value, "version", out.version) || !read(value, "sessionID", out.sessionID) ||
      !read(value, "side", out.side) || !read(value, "siteID", out.siteID) ||
      !read(value, "siteHash", out.siteHash) || !read(value, "hostKey", out.hostKey) ||
      !read(value, "peerKey", out.peerKey) || !read(value, "peerAddress", out.peerAddress) ||
      !read(value, "created", out.created) || !read(value, "expires", out.expires) ||
      !read(value, "username", out.username) || !read(value, "password", out.password)) {
    return std::nullopt;
  }
  const auto& candidates = value.at("candidates");
  if (!candidates.is_array()) return std::nullopt;
  for (const auto& text : candidates) {
    if (!text.is_string()) return std::nullopt;
    out.candidates.push_back(text.get<std::string>());
  }
  return out;
}

std::optional<DirectPathError> Signal::validate(std::int64_t now, bool publicOnly) const {
  constexpr auto invalid = DirectPathError::invalidOrExpiredConnectionCode;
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
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const Signal&) { return out << "<private short-lived connection code>"; }

}  // namespace engine::traversal
