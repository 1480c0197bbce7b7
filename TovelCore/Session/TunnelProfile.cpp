/*
 * Builds, checks, serialises and fingerprints the data for one tunnel attempt. The public
 * constructor and `make` validate before handing out a profile, while `fromJson` does not, so its
 * caller must run `validate` with its own clock. Validation opens the stored signed documents
 * under the site's trusted key and compares them with the plain fields beside them, so an edited
 * field no longer matches what was signed.
 */
#include "TovelCore/Session/TunnelProfile.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/CheckedArithmetic.h"
#include "common/Digest.h"
#include "common/UnixTime.h"

namespace tovel {
namespace {

using json = nlohmann::json;

// With the limit of 30, a document issued at now + 30 passes and one at now + 31 does not. Age is
// not limited, so an old document passes as long as its time is not negative.
bool issuedInTime(std::int64_t issuedAt, std::int64_t now) {
  return issuedAt >= 0 && halcyra::exactDifference(issuedAt, now) <= TunnelProfile::maximumIssueAhead;
}

}  // namespace

// Stores the parts unchecked. The last parameter carries no data and just keeps this overload
// apart from the public one.
TunnelProfile::TunnelProfile(PairedSite site, ShopBootstrapEnvelope bootstrap, const halcyra::Uuid& attempt,
                             std::optional<std::uint32_t> lanInterfaceIndex, std::nullopt_t)
    : site_(std::move(site)), bootstrap_(std::move(bootstrap)), attempt_(attempt),
      lanInterfaceIndex_(lanInterfaceIndex) {}

// `make` goes through the unchecked overload, so this delegation does not loop.
TunnelProfile::TunnelProfile(PairedSite site, ShopBootstrapEnvelope bootstrap, const halcyra::Uuid& attempt,
                             std::optional<std::uint32_t> lanInterfaceIndex)
    : TunnelProfile(make(std::move(site), std::move(bootstrap), attempt, lanInterfaceIndex, halcyra::unixNow())) {}

TunnelProfile TunnelProfile::make(PairedSite site, ShopBootstrapEnvelope bootstrap, const halcyra::Uuid& attempt,
                                  std::optional<std::uint32_t> lanInterfaceIndex, std::int64_t now) {
  TunnelProfile profile(std::move(site), std::move(bootstrap), attempt, lanInterfaceIndex, std::nullopt);
  profile.validate(now);
  return profile;
}

void TunnelProfile::validate(std::int64_t now) const {
  const PairedSite& site = site_;
  const TrustedSite& trust = site.trust;
  const SiteConfiguration& configuration = site.configuration;

  // An approved pairing of the current protocol.
  require(site.protocolVersion == SignedDocument::currentVersion && site.authorization == DeviceAuthorization::approved &&
              site.memberID && site.decision && configuration.siteID == trust.siteID &&
              configuration.hostPublicKey != site.devicePublicKey,
          TovelError::notApproved);

  configuration.validate();

  // The highest index accepted is 2147483647.
  if (lanInterfaceIndex_) {
    // Read as a signed 32-bit number by the extension: 0 and the upper half are not indexes.
    require(*lanInterfaceIndex_ >= 1 && *lanInterfaceIndex_ <= std::uint32_t{std::numeric_limits<std::int32_t>::max()},
            TovelError::invalidConfiguration);
    // The address family is checked here just when an interface index is given.
    require(IPAddress::parse(configuration.destination).isIPv4(), TovelError::invalidConfiguration);
  }

  // Ties the bootstrap to this site: its host key, origin and destination must equal those in the
  // configuration, or it belongs to another shop.
  const ShopBootstrap setup = bootstrap_.openBootstrap(trust);
  require(setup.hostPublicKey == configuration.hostPublicKey && setup.httpsOrigin == configuration.httpsOrigin &&
              setup.destination == configuration.destination,
          TovelError::wrongShop);

  const auto invitation =
      site.invitation.open<PairingInvitation>(SignedPurpose::invitation, SignedDocument::currentVersion, trust);
  const auto decision =
      site.decision->open<DeviceDecision>(SignedPurpose::decision, SignedDocument::currentVersion, trust);

  // The invitation is compared with the whole configuration, not with selected fields as the
  // bootstrap is.
  require(invitation.version == SignedDocument::currentVersion && invitation.memberID == site.memberID &&
              invitation.deviceID == site.deviceID && invitation.devicePublicKey == site.devicePublicKey &&
              invitation.invitationID == site.invitationID && invitation.configuration == configuration &&
              issuedInTime(invitation.issuedAt, now),
          TovelError::invalidSignature);

  // The revision must match as well, so a genuine decision of another revision cannot stand in for
  // the recorded one.
  require(decision.version == SignedDocument::currentVersion && decision.siteID == trust.siteID &&
              decision.memberID == site.memberID && decision.deviceID == site.deviceID &&
              decision.devicePublicKey == site.devicePublicKey && decision.invitationID == site.invitationID &&
              decision.revision == site.decisionRevision && decision.authorization == DeviceAuthorization::approved &&
              issuedInTime(decision.issuedAt, now),
          TovelError::invalidSignature);
}

// `binding` hashes this object, so adding, renaming or dropping a key changes the binding of the
// profiles it affects.
json TunnelProfile::toJson() const {
  json out = json::object();
  out["site"] = site_.toJson();
  out["bootstrap"] = bootstrap_.toJson();
  out["attempt"] = attempt_.upperText();
  if (lanInterfaceIndex_) out["lanInterfaceIndex"] = *lanInterfaceIndex_;
  return out;
}

TunnelProfile TunnelProfile::fromJson(const json& value) {
  const JsonObjectReader reader(value);
  auto site = PairedSite::fromJson(reader.requiredObject("site"));
  auto bootstrap = ShopBootstrapEnvelope::fromJson(reader.requiredObject("bootstrap"));
  const auto attempt = reader.requiredUuid("attempt");
  std::optional<std::uint32_t> lanInterfaceIndex;
  if (const auto index = reader.optionalInt64("lanInterfaceIndex")) {
    // Checks just that the cast below loses nothing. An index of 0 or 3000000000 is read here and
    // refused later by `validate`.
    if (*index < 0 || *index > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
      throw DecodingError(DecodingError::Kind::dataCorrupted, "lanInterfaceIndex: number does not fit");
    }
    lanInterfaceIndex = static_cast<std::uint32_t>(*index);
  }
  return TunnelProfile(std::move(site), std::move(bootstrap), attempt, lanInterfaceIndex, std::nullopt);
}

// The attempt is part of the hash, so the same shop gets a different binding for a new attempt.
std::string TunnelProfile::binding() const { return halcyra::sha256LowerHex(encodeJsonBytes(toJson())); }

std::ostream& operator<<(std::ostream& out, const TunnelProfile& profile) {
  out << "TunnelProfile(attempt " << profile.attempt().upperText();
  if (profile.lanInterfaceIndex()) out << ", lanInterfaceIndex " << *profile.lanInterfaceIndex();
  return out << ", <redacted>)";
}

}  // namespace tovel
