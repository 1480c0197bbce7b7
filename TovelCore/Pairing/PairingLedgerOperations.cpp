// The five ways a pairing ledger changes. Every check runs before the first change,
// so a throw leaves the ledger as it was.

#include <utility>

#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Documents/PairingClock.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Pairing/PairingLedger.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/CheckedArithmetic.h"

namespace tovel {

using halcyra::Uuid;

void PairingLedger::registerShop(const ShopRegistration& registration) {
  registration.validate();
  const Uuid& id = registration.trust.siteID;
  // Neither map may know the shop, so registering is not a way to overwrite a registration or to
  // add one to an existing pairing.
  require(!registrations.contains(id) && !sites.contains(id), TovelError::invalidTransition);
  require(registrations.size() < maximumShops, TovelError::invalidTransition);
  for (const auto& [key, stored] : registrations) {
    require(stored.devicePublicKey != registration.devicePublicKey && stored.deviceID != registration.deviceID,
            TovelError::deviceKeyReused);
  }
  // Needs no exception for the shop itself, unlike the same rule in validate(): the check above
  // has made sure that it has no site yet.
  for (const auto& [key, site] : sites) {
    require(site.devicePublicKey != registration.devicePublicKey, TovelError::deviceKeyReused);
  }
  registrations.emplace(id, registration);
}

void PairingLedger::replaceBootstrap(const ShopBootstrapEnvelope& envelope, const Uuid& siteID) {
  const auto found = registrations.find(siteID);
  require(found != registrations.end() && found->second.bootstrap.has_value(), TovelError::untrustedSite);
  const ShopRegistration& stored = found->second;

  // Both envelopes are opened with the stored trust, so the new one is not judged by anything it
  // brings along. The comparison that follows pins the shop, host key, origin and destination to
  // the current setup.
  const ShopBootstrap current = stored.bootstrap->openBootstrap(stored.trust);
  const ShopBootstrap next = envelope.openBootstrap(stored.trust);
  require(next.siteID == current.siteID && next.hostPublicKey == current.hostPublicKey &&
              next.httpsOrigin == current.httpsOrigin && next.destination == current.destination,
          TovelError::wrongShop);

  // The new setup may carry a new shop name; everything about the device stays.
  ShopRegistration replacement = ShopRegistration::make(envelope, stored.trust.signingKey.fingerprint(),
                                                        stored.deviceID, stored.devicePublicKey, stored.createdAt);
  // stored refers to the very record that is replaced here, so the replacement has to be complete
  // before this assignment.
  found->second = std::move(replacement);
}

// Works on a copy that replaces the ledger only after validate() has passed. If some other record
// is unsound, forgetting fails and nothing is removed.
void PairingLedger::forget(const Uuid& siteID) {
  require(sites.contains(siteID) || registrations.contains(siteID), TovelError::untrustedSite);
  // The invitation stays consumed, so the same invitation cannot pair the shop again.
  PairingLedger changed = *this;
  // Erasing an absent key does nothing, so a shop that is only paired or only registered is
  // handled too.
  changed.sites.erase(siteID);
  changed.registrations.erase(siteID);
  changed.validate();
  *this = std::move(changed);
}

// Turns a signed invitation into a pending site. The order of the checks decides which error the
// caller sees. For the time window, an invitation issued at 1000 may expire at 1900 at the latest,
// since 900 is the longest lifetime; at now = 1900 it is already expired, because the expiry must
// lie after now.
void PairingLedger::acceptInvitation(const SignedDocument& document, const TrustedSite& trust, const Uuid& deviceID,
                                     const PublicKey& devicePublicKey, std::int64_t now,
                                     const std::optional<Uuid>& memberID) {
  // The declared version is part of the signing input, so altering it breaks the
  // signature check below.
  const std::int64_t v = document.protocolVersion();
  const auto invitation = document.open<PairingInvitation>("invitation", v, trust);
  require(invitation.version == v, TovelError::unsupportedVersion);

  // A version 2 invitation must name a member. A caller without a memberID takes whichever member
  // is named; a caller with one gets only that member.
  if (v == 2) {
    require(invitation.memberID.has_value(), TovelError::wrongMember);
    require(!memberID || memberID == invitation.memberID, TovelError::wrongMember);
  } else {
    // A version 1 invitation cannot satisfy a caller who asks for a certain member.
    require(!memberID, TovelError::wrongMember);
  }

  // A registered shop accepts only version 2 and only the trust, device and key it was registered
  // with, the same bond that validate() demands later. A shop without a registration skips this
  // block.
  if (const auto registered = registrations.find(trust.siteID); registered != registrations.end()) {
    const ShopRegistration& registration = registered->second;
    require(v == 2 && registration.trust == trust && registration.deviceID == deviceID &&
                registration.devicePublicKey == devicePublicKey,
            TovelError::wrongShop);
    if (registration.bootstrap) {
      const ShopBootstrap setup = registration.bootstrap->openBootstrap(trust);
      require(invitation.configuration.hostPublicKey == setup.hostPublicKey &&
                  invitation.configuration.httpsOrigin == setup.httpsOrigin &&
                  invitation.configuration.destination == setup.destination,
              TovelError::wrongShop);
    }
  }

  require(invitation.configuration.siteID == trust.siteID, TovelError::untrustedSite);
  require(invitation.deviceID == deviceID && invitation.devicePublicKey == devicePublicKey, TovelError::wrongDevice);
  require(PairingClock::isNotInFuture(invitation.issuedAt, now), TovelError::futureInvitation);
  // Measured from the issue time, without allowance for clock differences. The
  // differences are exact, so no extreme time can wrap into the window.
  require(invitation.expiresAt > now && invitation.expiresAt > invitation.issuedAt &&
              halcyra::exactDifference(invitation.expiresAt, invitation.issuedAt) <= maximumInvitationLifetime,
          TovelError::expiredInvitation);
  // Stands before the check for an existing site, so presenting the same invitation twice gives
  // replayedInvitation, while a fresh invitation for a paired shop gives invalidTransition, or
  // revokedDevice after a revocation.
  require(!consumedInvitations.contains(invitation.invitationID), TovelError::replayedInvitation);
  if (const auto paired = sites.find(trust.siteID); paired != sites.end()) {
    throw TovelError(paired->second.authorization == DeviceAuthorization::revoked ? TovelError::revokedDevice
                                                                                  : TovelError::invalidTransition);
  }
  invitation.configuration.validate();
  // validate() has the same rule; without this check a site could be stored that makes the next
  // validation report corruptStorage.
  require(invitation.configuration.hostPublicKey != devicePublicKey, TovelError::invalidConfiguration);

  // Pending goes with revision 0, as validate() requires. The document is kept whole so that it
  // can be opened again later.
  PairedSite site{
      .trust = trust,
      .invitationID = invitation.invitationID,
      .deviceID = deviceID,
      .devicePublicKey = devicePublicKey,
      .configuration = invitation.configuration,
      .invitation = document,
      .decision = std::nullopt,
      .authorization = DeviceAuthorization::pendingApproval,
      .decisionRevision = 0,
      .memberID = invitation.memberID,
      .protocolVersion = v,
  };
  // The site and the consumed identifier must appear together, because validate() rejects a site
  // whose invitation is not consumed. Changing a copy keeps the ledger whole if the second
  // insertion throws.
  PairingLedger changed = *this;
  changed.sites.emplace(trust.siteID, std::move(site));
  changed.consumedInvitations.insert(invitation.invitationID);
  *this = std::move(changed);
}

void PairingLedger::applyDecision(const SignedDocument& document, const Uuid& siteID, std::int64_t now) {
  const auto found = sites.find(siteID);
  require(found != sites.end(), TovelError::untrustedSite);
  const PairedSite& site = found->second;
  // Taken from the stored site and not from the document, so a decision cannot move a pairing to
  // another protocol version.
  const std::int64_t v = site.signingVersion();

  const auto decision = document.open<DeviceDecision>("decision", v, site.trust);
  require(decision.version == v, TovelError::unsupportedVersion);
  require(decision.memberID == site.memberID, TovelError::wrongMember);
  require(decision.siteID == siteID, TovelError::untrustedSite);
  require(decision.deviceID == site.deviceID, TovelError::wrongDevice);
  require(decision.devicePublicKey == site.devicePublicKey && decision.invitationID == site.invitationID,
          TovelError::wrongDevice);
  // A decision has no expiry; only its revision orders it.
  require(PairingClock::isNotInFuture(decision.issuedAt, now), TovelError::futureInvitation);
  // Strictly greater: after revision 1, another 1 is refused, while 2 or 5 is accepted, so gaps
  // are allowed. A pending site holds 0, so its first decision needs at least 1.
  require(decision.revision > site.decisionRevision, TovelError::staleDecision);
  // Revocation is final for this pairing; even a higher revision cannot approve the device again.
  require(site.authorization != DeviceAuthorization::revoked, TovelError::revokedDevice);
  // A pending state with a revision above 0 would break the rule in validate().
  require(decision.authorization != DeviceAuthorization::pendingApproval, TovelError::invalidTransition);

  // The three fields change on a copy, so a throw while the document is copied cannot leave a new
  // authorization beside the old decision.
  PairedSite changed = site;
  changed.authorization = decision.authorization;
  changed.decisionRevision = decision.revision;
  changed.decision = document;
  found->second = std::move(changed);
}

}  // namespace tovel
