#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/internal/common/Error.h"

namespace engine::traversal {

// One side's connection signal: who it is, for how long, its ICE credentials and
// its candidates. It travels inside signed introductions.
struct Signal {
  // A signal carries at most this many candidates.
  static constexpr std::size_t mostCandidates = 8;

  // Zero until read or set, so that a document without it fails validation.
  std::int64_t version = 0;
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

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("sessionID", self.sessionID);
    field("side", self.side);
    field("siteID", self.siteID);
    field("siteHash", self.siteHash);
    field("hostKey", self.hostKey);
    field("peerKey", self.peerKey);
    field("peerAddress", self.peerAddress);
    field("created", self.created);
    field("expires", self.expires);
    field("username", self.username);
    field("password", self.password);
    field("candidates", self.candidates);
  }

  // Fails with invalid_or_expired_connection_code unless the signal may be used at now.
  common::Status validate(std::int64_t now, bool publicOnly) const;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// Never the credentials or candidates.
std::ostream& operator<<(std::ostream& out, const Signal& signal);

bool matchesIceCredentialPattern(std::string_view text);

}  // namespace engine::traversal
