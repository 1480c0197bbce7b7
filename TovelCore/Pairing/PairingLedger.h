#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Pairing/PairedSite.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Uuid.h"

namespace tovel {

// The whole persistent pairing state: registered shops, paired shops and every
// invitation ever accepted. Nothing in it is trusted as stored; validate() checks
// it all again, every signed document included.
struct PairingLedger {
  static constexpr std::int64_t currentVersion = 2;
  static constexpr std::size_t maximumShops = 100;
  static constexpr std::size_t maximumConsumedInvitations = 10000;
  static constexpr std::int64_t maximumInvitationLifetime = 900;

  std::int64_t version = currentVersion;
  // Entries are never removed, so an invitation can be accepted only once.
  std::set<halcyra::Uuid> consumedInvitations;
  std::map<halcyra::Uuid, PairedSite> sites;
  std::map<halcyra::Uuid, ShopRegistration> registrations;

  static PairingLedger empty() { return {}; }

  // Always version 2 with all four keys. The two maps are arrays alternating the
  // upper-case site identifier and its record.
  nlohmann::json toJson() const;
  // Reads version 1 and 2 files into a version-2 ledger; throws unsupportedVersion for
  // any other version and the reader's DecodingError for a malformed file. Checks no
  // rule beyond that: validate() follows.
  static PairingLedger fromJson(const nlohmann::json& value);

  // Throws the first broken rule; never changes the ledger.
  void validate() const;

  // The only ways the ledger changes. Each throws a TovelError (or passes on the
  // error of a check it delegates) and then leaves the ledger as it was.
  void registerShop(const ShopRegistration& registration);
  void replaceBootstrap(const ShopBootstrapEnvelope& envelope, const halcyra::Uuid& siteID);
  void forget(const halcyra::Uuid& siteID);
  void acceptInvitation(const SignedDocument& document, const TrustedSite& trust, const halcyra::Uuid& deviceID,
                        const PublicKey& devicePublicKey, std::int64_t now,
                        const std::optional<halcyra::Uuid>& memberID);
  void applyDecision(const SignedDocument& document, const halcyra::Uuid& siteID, std::int64_t now);

  friend bool operator==(const PairingLedger&, const PairingLedger&) = default;
};

std::ostream& operator<<(std::ostream& out, const PairingLedger& ledger);

}  // namespace tovel
