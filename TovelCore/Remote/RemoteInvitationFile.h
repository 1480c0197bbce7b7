#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
#include "common/SecretBytes.h"

namespace tovel {

// A remote invitation as read from its file (".zqinvite"): the shop's signed setup,
// the signed "remote-invitation" and the capability secret. Read, never written; a
// restored remote setup builds one from its stored record and the stored secret.
struct RemoteInvitationFile {
  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::string_view invitationKind = "halcyra-remote-invitation";
  // The longest an invitation may run.
  static constexpr std::int64_t maximumLifetime = 86400;
  static constexpr std::size_t maximumNameLength = 80;
  static constexpr std::size_t maximumEmailSize = 254;

  std::int64_t version = currentVersion;
  std::string kind;
  ShopBootstrapEnvelope setup;
  SignedDocument invitation;
  // The UTF-8 bytes of the secret's base64 text, exactly as the file holds it.
  halcyra::SecretBytes capabilitySecret;

  // Requires the five keys with their JSON types and checks nothing else; verify()
  // applies every rule. The parsed JSON still holds the secret text: callers drop it
  // at once.
  static RemoteInvitationFile fromJson(const nlohmann::json& value);

  // Every check in a fixed order, the first failure thrown: the file's own form (the
  // secret before anything signed is looked at), the fingerprint and both signatures,
  // the invitation's rules, and only last its expiry, which allowExpired waives.
  VerifiedRemoteInvitation verify(std::string_view fingerprint, std::int64_t now, bool allowExpired) const;
};

inline constexpr std::string_view remoteInvitationFileDescription = "RemoteInvitationFile(<private capability>)";

std::ostream& operator<<(std::ostream& out, const RemoteInvitationFile& file);

}  // namespace tovel
