#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/internal/traversal/DirectPathError.h"

namespace engine::traversal {

// One side's connection signal: who it is, for how long, its ICE credentials and
// its candidates. It travels inside signed introductions.
struct Signal {
  std::int64_t version = 1;
  std::string sessionID;
  std::string side;
  std::string siteID;
  std::string siteHash;
  std::string hostKey;
  std::string peerKey;
  std::string peerAddress;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  std::string username;
  std::string password;
  std::vector<std::string> candidates;

  // The keys in record order, compact, as the signal text that is hashed and proved.
  nlohmann::ordered_json toJson() const;
  std::string encode() const;
  // Every key must be present with its JSON type and no other key may appear; the
  // rules are left to validate.
  static std::optional<Signal> fromJson(const nlohmann::json& value);

  // Nothing when the signal may be used at now.
  std::optional<DirectPathError> validate(std::int64_t now, bool publicOnly) const;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// Never the credentials or candidates.
std::ostream& operator<<(std::ostream& out, const Signal& signal);

bool matchesIceCredentialPattern(std::string_view text);

}  // namespace engine::traversal
