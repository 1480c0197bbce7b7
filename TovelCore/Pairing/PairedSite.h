#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/SiteConfiguration.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Uuid.h"

namespace tovel {

// This computer's pairing with one shop. Both signed documents are kept exactly as
// received so that every load of the ledger can verify the record again instead of
// trusting the stored fields; the ledger's validation is what makes a site reliable.
struct PairedSite {
  TrustedSite trust;
  halcyra::Uuid invitationID;
  halcyra::Uuid deviceID;
  PublicKey devicePublicKey;
  SiteConfiguration configuration;
  SignedDocument invitation;
  std::optional<SignedDocument> decision;
  DeviceAuthorization authorization;
  std::int64_t decisionRevision;
  std::optional<halcyra::Uuid> memberID;
  // Absent in sites written by version 1 of the pairing protocol.
  std::optional<std::int64_t> protocolVersion;

  // The version its documents are signed with.
  std::int64_t signingVersion() const { return protocolVersion.value_or(1); }

  // Optional fields are left out when absent. Reading checks the JSON types and
  // embedded keys only, in field order, stopping at the first failure.
  nlohmann::json toJson() const;
  static PairedSite fromJson(const nlohmann::json& value);

  friend bool operator==(const PairedSite&, const PairedSite&) = default;
};

// Signed documents and keys never reach a log or a test report.
std::ostream& operator<<(std::ostream& out, const PairedSite& site);

}  // namespace tovel
