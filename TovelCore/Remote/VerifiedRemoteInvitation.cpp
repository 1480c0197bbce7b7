/*
 * Judges a signed offer for a remote invitation and turns it into a setup or an approval.
 * verifyOffer opens the offer with the site's trust, checks that it answers this request and claim
 * in time, and only then hands the inner content to verifyAdmission or verifyReceipt. Those open
 * the inner documents under purposes of their own, so the offer's signature does not stand in for
 * theirs. A failed check ends the call with an error, and the one ledger that changes is a local
 * scratch copy.
 */
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Documents/PairingClock.h"
#include "TovelCore/Pairing/PairingLedger.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

namespace {

constexpr std::int64_t offerVersion = 1;
constexpr std::string_view onboardingPurpose = "onboarding";
constexpr std::string_view approvalPurpose = "employee-approval";
// Both receipt documents are opened with this version, and the version fields inside their
// payloads are compared with it again.
constexpr std::int64_t receiptVersion = 2;

// The payload of a "remote-enrollment-offer"; only the verification reads it.
struct OfferPayload {
  std::int64_t version = 0;
  std::string purpose;
  halcyra::Uuid siteID;
  halcyra::Uuid requestID;
  std::string claimSHA256;
  std::int64_t expiresAt = 0;
  std::optional<SignedDocument> admission;
  std::optional<RemoteEmployeeReceipt> receipt;

  static OfferPayload fromJson(const nlohmann::json& value) {
    const JsonObjectReader reader(value);
    OfferPayload offer;
    offer.version = reader.requiredInt64("version");
    offer.purpose = reader.requiredString("purpose");
    offer.siteID = reader.requiredUuid("siteID");
    offer.requestID = reader.requiredUuid("requestID");
    offer.claimSHA256 = reader.requiredString("claimSHA256");
    offer.expiresAt = reader.requiredInt64("expiresAt");
    // A missing document leaves its optional empty. Having both or neither is not refused here;
    // verifyOffer compares what is present with the purpose.
    if (const auto* admission = reader.optional("admission")) offer.admission = SignedDocument::fromJson(*admission);
    if (const auto* receipt = reader.optional("receipt")) offer.receipt = RemoteEmployeeReceipt::fromJson(*receipt);
    return offer;
  }
};

RemoteEnrollmentOffer::Setup verifyAdmission(const VerifiedRemoteInvitation& remote, const SignedDocument& document,
                                             const RemoteEnrollmentClaim& claim, std::int64_t now) {
  const auto admission =
      document.open<BootstrapAdmission>(SignedPurpose::remoteSetupAdmission, SignedDocument::currentVersion, remote.trust);
  // The checks below share one error, so a caller cannot tell from it which comparison failed.
  const auto check = [](bool condition) { require(condition, TovelError::invalidConfiguration); };
  check(admission.version == BootstrapAdmission::currentVersion);
  check(admission.purpose == onboardingPurpose);
  check(admission.siteID == remote.trust.siteID);
  check(admission.invitationID == remote.metadata.invitationID);
  // The claim names two identities, the setup's and the device's. Identifier and key are compared
  // for each, so a known identifier with another key is refused.
  check(admission.setupDeviceID == claim.setupDeviceID);
  check(admission.setupPublicKey == claim.setupPublicKey);
  check(admission.deviceID == claim.deviceID);
  check(admission.publicKey == claim.publicKey);
  check(admission.hostPublicKey == remote.bootstrap.hostPublicKey);
  // The very same texts: the engine compares them as written.
  check(admission.destination == remote.bootstrap.destination);
  check(admission.httpsOrigin == remote.bootstrap.httpsOrigin);
  check(PairingClock::isNotInFuture(admission.issuedAt, now));
  // The expiry is measured against now and the fixed lifetime, not against the admission's own
  // issuedAt.
  check(PairingClock::isWithinLifetime(admission.expiresAt, now, BootstrapAdmission::lifetime));
  // Also for a remote setup restored with its invitation already run out.
  check(now < remote.metadata.expiresAt);
  // The destination's text has already been matched with the bootstrap; both addresses are parsed
  // here because family and bytes are needed below.
  const auto client = IPAddress::parse(admission.clientAddress);
  const auto destination = IPAddress::parse(admission.destination);
  check(client.isPrivate());
  // An IPv4 client with an IPv6 destination is refused, and so is a client that has the
  // destination's own address.
  check(client.isIPv4() == destination.isIPv4());
  check(client.bytes() != destination.bytes());
  // The signed document is kept beside its decoded content, so the result still carries the
  // signature.
  return RemoteEnrollmentOffer::Setup{document, admission};
}

RemoteEnrollmentOffer::Approved verifyReceipt(const VerifiedRemoteInvitation& remote,
                                              const RemoteEmployeeReceipt& receipt,
                                              const RemoteEnrollmentClaim& claim, std::int64_t now) {
  const auto invitation = receipt.invitation.open<PairingInvitation>(SignedPurpose::invitation, receiptVersion, remote.trust);
  const auto decision = receipt.decision.open<DeviceDecision>(SignedPurpose::decision, receiptVersion, remote.trust);
  // The member is optional in the invitation but required here, because the ledger call and the
  // comparison with the decision use it. Its absence counts as an unsupported version.
  require(invitation.version == receiptVersion && decision.version == receiptVersion && invitation.memberID,
          TovelError::unsupportedVersion);

  // The ledger's own rules judge the receipt, on a ledger that lives only for this
  // call; the stored ledger is not touched.
  PairingLedger scratch = PairingLedger::empty();
  // The ledger starts empty, so the invitation goes in before the decision about it. Device and
  // key come from the claim, while the member comes from the invitation itself.
  scratch.acceptInvitation(receipt.invitation, remote.trust, claim.deviceID, claim.publicKey, now, invitation.memberID);
  scratch.applyDecision(receipt.decision, remote.trust.siteID, now);

  // The scratch ledger holds no registration, so the setup comparisons fall to us.
  const auto check = [](bool condition) { require(condition, TovelError::wrongDevice); };
  const SiteConfiguration& configuration = invitation.configuration;
  check(configuration.siteID == remote.trust.siteID);
  check(configuration.hostPublicKey == remote.bootstrap.hostPublicKey);
  check(configuration.destination == remote.bootstrap.destination);
  check(configuration.httpsOrigin == remote.bootstrap.httpsOrigin);
  check(invitation.deviceID == claim.deviceID);
  check(invitation.devicePublicKey == claim.publicKey);
  check(decision.siteID == remote.trust.siteID);
  // Two empty optionals would compare equal, so presence is asked for explicitly.
  check(decision.memberID.has_value() && decision.memberID == invitation.memberID);
  check(decision.invitationID == invitation.invitationID);
  check(decision.deviceID == claim.deviceID);
  check(decision.devicePublicKey == claim.publicKey);
  // A properly signed decision with any other authorization does not count as an approval, even if
  // the scratch ledger accepted it.
  check(decision.authorization == DeviceAuthorization::approved);
  return RemoteEnrollmentOffer::Approved{receipt, invitation, decision};
}

}  // namespace

RemoteEnrollmentOffer VerifiedRemoteInvitation::verifyOffer(const SignedDocument& offerDocument,
                                                            const halcyra::Uuid& requestID,
                                                            const RemoteEnrollmentClaim& claim,
                                                            std::int64_t now) const {
  const auto offer =
      offerDocument.open<OfferPayload>(SignedPurpose::remoteEnrollmentOffer, SignedDocument::currentVersion, trust);
  // An offer for another request, claim or moment is not wrong, only not ours.
  require(offer.version == offerVersion, TovelError::staleObservation);
  require(offer.siteID == trust.siteID, TovelError::staleObservation);
  require(offer.requestID == requestID, TovelError::staleObservation);
  const std::string claimDigest = claim.claimDigest();
  // The digest ties the offer to this very claim, not just to the request identifier it was posted
  // under.
  require(offer.claimSHA256 == claimDigest, TovelError::staleObservation);
  require(now < offer.expiresAt, TovelError::staleObservation);
  // Together with the check above this also refuses a claim that has run out, since now <
  // offer.expiresAt <= claim.expiresAt. With a claim ending at 160, an offer ending at 160 passes
  // while now is at most 159; one ending at 161 is refused.
  require(offer.expiresAt <= claim.expiresAt, TovelError::staleObservation);

  // Purpose and content have to agree: an onboarding offer that also carries a receipt matches
  // neither branch.
  if (offer.purpose == onboardingPurpose && offer.admission && !offer.receipt) {
    return RemoteEnrollmentOffer{verifyAdmission(*this, *offer.admission, claim, now)};
  }
  if (offer.purpose == approvalPurpose && offer.receipt && !offer.admission) {
    return RemoteEnrollmentOffer{verifyReceipt(*this, *offer.receipt, claim, now)};
  }
  // Reached by an unknown purpose, or by a known one whose document is missing or joined by the
  // other kind.
  throw TovelError(TovelError::invalidConfiguration);
}

std::ostream& operator<<(std::ostream& out, const VerifiedRemoteInvitation&) {
  return out << "VerifiedRemoteInvitation(<redacted>)";
}

}  // namespace tovel
