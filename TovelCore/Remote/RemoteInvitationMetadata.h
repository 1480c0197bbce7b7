#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// The payload of a shop's signed "remote-invitation": whom the shop invites, the
// public half of the capability key and the digest of the setup it goes with.
// Decoding checks types and the key only; the invitation file's verification applies
// the rules.
struct RemoteInvitationMetadata {
  static constexpr std::int64_t currentVersion = 3;

  std::int64_t version = currentVersion;
  halcyra::Uuid siteID;
  halcyra::Uuid invitationID;
  std::string email;
  std::string name;
  PublicKey capabilityPublicKey;
  std::string setupSHA256;
  std::int64_t expiresAt = 0;
  std::int64_t issuedAt = 0;

  nlohmann::json toJson() const;
  static RemoteInvitationMetadata fromJson(const nlohmann::json& value);

  friend bool operator==(const RemoteInvitationMetadata&, const RemoteInvitationMetadata&) = default;
};

std::ostream& operator<<(std::ostream& out, const RemoteInvitationMetadata& metadata);

}  // namespace tovel
