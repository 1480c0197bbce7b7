/*
 * Exercises VerifiedRemoteInvitation::verifyOffer with offers built by the TestRemoteInvitation
 * helpers and then spoiled, mostly one detail at a time. A payload is changed first and signed
 * afterwards, so a refusal comes from the rule under test, except where the signature is itself
 * the subject. The first fixture holds the shop's helper, its verified invitation and a claim, and
 * covers the offer and the admission inside it. ApprovalTest derives from it and varies the two
 * documents of an employee receipt. The error code matters as much as the refusal, since it shows
 * which check spoke.
 */
#include "TovelCore/Remote/RemoteEnrollmentOffer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
#include "TovelCore/testing/TestRemoteInvitation.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using testsupport::keyFilledWith;
using testsupport::numberedUuid;
using testsupport::TestRemoteInvitation;
using testsupport::TestSigner;
using testsupport::uuidFilledWith;

// At namespace scope, so the lambdas in the case tables can read it without a capture.
constexpr std::int64_t now = TestRemoteInvitation::now;

// Gives a test a helper, an invitation and a claim that fit together, so a case has to spoil just
// the detail it is about.
class RemoteEnrollmentOfferTest : public ::testing::Test {
 protected:
  // Signs the payload as it stands and judges it at `now` against the fixture's own request and
  // claim. The signature over the offer holds whatever the payload says.
  RemoteEnrollmentOffer verify(const json& offerPayload) const {
    return invitation.verifyOffer(remote.signOffer(offerPayload), remote.requestID, claim, now);
  }

  // Changes the admission before signing it: the inner signature covers the changed fields, and a
  // refusal must come from their values.
  json setupOfferWith(const std::function<void(BootstrapAdmission&)>& change) const {
    auto admission = remote.admission(claim);
    change(admission);
    return remote.setupOffer(claim, remote.sign(admission));
  }

  // Stays the first member: members are initialised in declaration order, and the two below are
  // made by calling it.
  const TestRemoteInvitation remote{};
  const VerifiedRemoteInvitation invitation = remote.verified();
  // Used both to build an offer and to check it. Another call of remote.claim() gives a claim with
  // a different digest, so a test that wants a match must reuse this one.
  const RemoteEnrollmentClaim claim = remote.claim();
};

TEST_F(RemoteEnrollmentOfferTest, ASetupOfferYieldsTheAdmissionAsReceived) {
  // Signed up front so that the document coming out can be compared with the one put in, signature
  // included.
  const auto admissionDocument = remote.sign(remote.admission(claim));
  const auto offer = verify(remote.setupOffer(claim, admissionDocument));
  const auto* setup = std::get_if<RemoteEnrollmentOffer::Setup>(&offer.value);
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->document, admissionDocument);
  EXPECT_EQ(setup->admission, remote.admission(claim));
}

TEST_F(RemoteEnrollmentOfferTest, AnApprovalYieldsTheReceiptWithItsInvitationAndDecision) {
  const auto offer = verify(remote.approvalOffer(claim, remote.receipt()));
  const auto* approved = std::get_if<RemoteEnrollmentOffer::Approved>(&offer.value);
  ASSERT_NE(approved, nullptr);
  EXPECT_EQ(approved->receipt, remote.receipt());
  // These payloads are opened from the receipt's signed documents, so they must equal what the
  // helper signed into it.
  EXPECT_EQ(approved->invitation, remote.pairing.invitation());
  EXPECT_EQ(approved->decision, remote.pairing.decision(1, DeviceAuthorization::approved));
}

TEST_F(RemoteEnrollmentOfferTest, AnOfferNotSignedByTheSetupKeyIsRefusedFirst) {
  auto payload = remote.setupOffer(claim, remote.sign(remote.admission(claim)));
  // A wrong version alone gives staleObservation. Getting invalidSignature instead shows that the
  // signature is judged before anything in the payload.
  payload["version"] = 7;
  const auto byOther = TestSigner{9}.sign(SignedPurpose::remoteEnrollmentOffer, payload);
  EXPECT_TOVEL_ERROR(invitation.verifyOffer(byOther, remote.requestID, claim, now), TovelError::invalidSignature);
  // The right key this time, but signing for another purpose. A shop signature made for an
  // admission must not pass as one for an offer.
  const auto otherPurpose = remote.shop().signer.sign(SignedPurpose::remoteSetupAdmission, payload);
  EXPECT_TOVEL_ERROR(invitation.verifyOffer(otherPurpose, remote.requestID, claim, now), TovelError::invalidSignature);
  // Signed, but no offer.
  auto noOffer = remote.setupOffer(claim, remote.sign(remote.admission(claim)));
  // With a good signature the payload does get decoded, and a missing key then counts as
  // invalidConfiguration, neither as a bad signature nor as a stale offer.
  noOffer.erase("claimSHA256");
  EXPECT_TOVEL_ERROR(verify(noOffer), TovelError::invalidConfiguration);
}

// Runs the cases on a setup offer and on an approval, since the checks on version, site, request,
// claim digest and expiry apply to both kinds.
TEST_F(RemoteEnrollmentOfferTest, AnOfferForAnotherRequestClaimOrMomentIsStale) {
  // Made by the same helper as the fixture's claim. The case below works only because the two
  // digests differ.
  const auto earlierClaim = remote.claim();
  const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
      {"version 2", [](json& o) { o["version"] = 2; }},
      {"another site", [](json& o) { o["siteID"] = uuidFilledWith(0x99).upperText(); }},
      {"another request", [](json& o) { o["requestID"] = numberedUuid(0xe7, 2).upperText(); }},
      {"an earlier claim of the setup", [&](json& o) { o["claimSHA256"] = earlierClaim.claimDigest(); }},
      {"upper-case claim digest",
       [&](json& o) {
         // The digest is compared as text, so the same bytes written in upper case do not match.
         std::string digest = claim.claimDigest();
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         o["claimSHA256"] = digest;
       }},
      {"expiring now", [](json& o) { o["expiresAt"] = now; }},
      {"outliving the claim", [&](json& o) { o["expiresAt"] = claim.expiresAt + 1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Copies each offer out of the list: the list's elements are const, and `change` edits the
    // copy.
    for (auto offer : {remote.setupOffer(claim, remote.sign(remote.admission(claim))),
                       remote.approvalOffer(claim, remote.receipt())}) {
      change(offer);
      EXPECT_TOVEL_ERROR(verify(offer), TovelError::staleObservation);
    }
  }
  auto lastMoment = remote.setupOffer(claim, remote.sign(remote.admission(claim)));
  // The smallest expiry that passes. At `now` itself the offer is already stale, as the table
  // above shows, so the bound is now < expiresAt.
  lastMoment["expiresAt"] = now + 1;
  EXPECT_NO_THROW(verify(lastMoment));
}

TEST_F(RemoteEnrollmentOfferTest, AnOfferMustBeOfExactlyOneKind) {
  // Carries an admission and a receipt at once. The cases below start from it and change the
  // purpose or take a document away.
  auto both = remote.setupOffer(claim, remote.sign(remote.admission(claim)));
  both["receipt"] = remote.receipt().toJson();
  // The lambdas run on the spot and edit a copy, so no case sees another's change. "Onboarding
  // without admission" still has the receipt, and "approval without receipt" still has the
  // admission: the document of the other kind is no substitute. The last case drops the receipt,
  // which leaves the capital letter in the purpose as its one fault.
  const std::vector<std::pair<std::string, json>> cases = {
      {"onboarding with a receipt too", both},
      {"approval with an admission too", [&] { auto o = both; o["purpose"] = "employee-approval"; return o; }()},
      {"onboarding without admission", [&] { auto o = both; o.erase("admission"); return o; }()},
      {"approval without receipt",
       [&] { auto o = both; o["purpose"] = "employee-approval"; o["receipt"] = nullptr; return o; }()},
      {"another purpose", [&] { auto o = both; o["purpose"] = "Onboarding"; o.erase("receipt"); return o; }()},
  };
  for (const auto& [name, offer] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(verify(offer), TovelError::invalidConfiguration);
  }
  // A null counts as absent.
  auto withNullReceipt = remote.setupOffer(claim, remote.sign(remote.admission(claim)));
  // Differs from the first refused case only in the null, so it is the receipt's content, not the
  // presence of its key, that makes an offer ambiguous.
  withNullReceipt["receipt"] = nullptr;
  EXPECT_NO_THROW(verify(withNullReceipt));
}

TEST_F(RemoteEnrollmentOfferTest, AcceptsAnAdmissionAtTheLimitsOfItsClock) {
  // Counterparts of the refused cases in the next test: 905 s passes and 906 s fails, an expiry at
  // now + 1 passes and one at `now` fails, an issue time of now + 5 passes and now + 6 fails, 0
  // passes and -1 fails.
  const std::vector<std::pair<std::string, std::function<void(BootstrapAdmission&)>>> cases = {
      {"expiring 905 s ahead", [](auto& a) { a.expiresAt = now + 905; }},
      {"expiring a second ahead", [](auto& a) { a.expiresAt = now + 1; }},
      {"issued 5 s ahead", [](auto& a) { a.issuedAt = now + 5; }},
      // No lower bound but the epoch.
      {"issued long before", [](auto& a) { a.issuedAt = 0; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(verify(setupOfferWith(change)));
  }
}

// An admission that fails gives invalidConfiguration even where only its time is wrong. An offer
// that has itself run out gives staleObservation instead, so the two expiries must not be merged
// into one check.
TEST_F(RemoteEnrollmentOfferTest, RefusesAnAdmissionThatDoesNotFit) {
  const std::vector<std::pair<std::string, std::function<void(BootstrapAdmission&)>>> cases = {
      {"version 2", [](auto& a) { a.version = 2; }},
      {"another purpose", [](auto& a) { a.purpose = "employee-approval"; }},
      {"another site", [](auto& a) { a.siteID = uuidFilledWith(0x99); }},
      {"another invitation", [](auto& a) { a.invitationID = uuidFilledWith(0x98); }},
      {"another setup device", [](auto& a) { a.setupDeviceID = uuidFilledWith(0x97); }},
      {"another setup key", [](auto& a) { a.setupPublicKey = keyFilledWith(0x31); }},
      {"another employee device", [](auto& a) { a.deviceID = uuidFilledWith(0x96); }},
      {"another employee key", [](auto& a) { a.publicKey = keyFilledWith(0x32); }},
      {"another host key", [](auto& a) { a.hostPublicKey = keyFilledWith(0x33); }},
      {"destination written with a leading zero", [](auto& a) { a.destination = "10.20.0.01"; }},
      {"another destination", [](auto& a) { a.destination = "10.20.0.9"; }},
      {"another HTTPS origin", [](auto& a) { a.httpsOrigin = "https://shop.halcyra.test:443"; }},
      {"issued 6 s ahead", [](auto& a) { a.issuedAt = now + 6; }},
      {"issued before 1970", [](auto& a) { a.issuedAt = -1; }},
      {"expiring 906 s ahead", [](auto& a) { a.expiresAt = now + 906; }},
      {"expiring now", [](auto& a) { a.expiresAt = now; }},
      {"largest expiry", [](auto& a) { a.expiresAt = INT64_MAX; }},
      {"client address equal to the destination", [](auto& a) { a.clientAddress = "10.20.0.1"; }},
      {"client address of the other family", [](auto& a) { a.clientAddress = "fd00::7"; }},
      {"public client address", [](auto& a) { a.clientAddress = "8.8.8.8"; }},
      {"client address that is no IP literal", [](auto& a) { a.clientAddress = "client.halcyra.test"; }},
      {"client address with a prefix", [](auto& a) { a.clientAddress = "10.20.0.7/32"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(verify(setupOfferWith(change)), TovelError::invalidConfiguration);
  }
}

TEST_F(RemoteEnrollmentOfferTest, RefusesAnAdmissionNotSignedByTheSetupKeyForItsPurpose) {
  const auto admission = remote.admission(claim);
  // The offer around these documents is signed correctly, so invalidSignature here can only come
  // from the admission's own signature. Key, purpose and signing version are each wrong once while
  // the payload stays good.
  const std::vector<std::pair<std::string, SignedDocument>> documents = {
      {"another key", TestSigner{9}.sign(SignedPurpose::remoteSetupAdmission, admission.toJson())},
      {"another purpose", remote.shop().signer.sign(SignedPurpose::remoteEnrollmentOffer, admission.toJson())},
      {"signing version 1", remote.shop().signer.sign(SignedPurpose::remoteSetupAdmission, admission.toJson(), 1)},
  };
  for (const auto& [name, document] : documents) {
    SCOPED_TRACE(name);
    EXPECT_TOVEL_ERROR(verify(remote.setupOffer(claim, document)), TovelError::invalidSignature);
  }
  // Correctly signed but lacking a field, which moves the refusal from the signature to the
  // decoding.
  auto incomplete = admission.toJson();
  incomplete.erase("clientAddress");
  EXPECT_TOVEL_ERROR(
      verify(remote.setupOffer(claim, remote.shop().signer.sign(SignedPurpose::remoteSetupAdmission, incomplete))),
      TovelError::invalidConfiguration);
}

// Once the invitation has run out only an approval still counts, judged by the
// ledger's rules: a restored setup may be waiting for it.
TEST_F(RemoteEnrollmentOfferTest, AfterTheInvitationRunsOutOnlyAnApprovalPasses) {
  auto metadata = remote.metadata();
  // Shortened so that `later`, at now + 10, falls exactly on the expiry, the first moment at which
  // the invitation no longer holds.
  metadata.expiresAt = now + 10;
  const auto file = RemoteInvitationFile::fromJson(
      remote.fileJson(remote.shop().envelope(), remote.sign(metadata), remote.capabilitySecretText()));
  const std::int64_t later = now + 10;
  // Needs allowExpired: with false, verify() would throw expiredInvitation at this moment and
  // there would be nothing to test offers against.
  const auto restored = file.verify(remote.fingerprint(), later, true);
  // Claimed at the later moment, so that the invitation has run out but the claim has not.
  const auto laterClaim = remote.claim(later);

  const auto setupOffer = remote.signOffer(remote.setupOffer(laterClaim, remote.sign(remote.admission(laterClaim))));
  EXPECT_TOVEL_ERROR(restored.verifyOffer(setupOffer, remote.requestID, laterClaim, later),
                     TovelError::invalidConfiguration);
  // The fixture's invitation, whose expiry was not shortened, accepts the same signed offer. The
  // refusal above is therefore not due to the offer's own content.
  EXPECT_NO_THROW(invitation.verifyOffer(setupOffer, remote.requestID, laterClaim, now + 9));

  const auto approval = remote.signOffer(remote.approvalOffer(laterClaim, remote.receipt()));
  // An approval skips the invitation's expiry but still passes through the other checks, and comes
  // back as Approved.
  EXPECT_TRUE(std::holds_alternative<RemoteEnrollmentOffer::Approved>(
      restored.verifyOffer(approval, remote.requestID, laterClaim, later).value));
}

// Builds receipts from an invitation and a decision that a test may have changed. Both start out
// as a valid pair, so an unchanged one can be combined with a changed one.
class ApprovalTest : public RemoteEnrollmentOfferTest {
 protected:
  // Signs both documents after the change, wraps them in a signed approval offer and verifies it.
  // `against` is the invitation that judges the offer; it may lead to a different setup than the
  // receipt does.
  RemoteEnrollmentOffer verifyReceipt(const PairingInvitation& paired, const DeviceDecision& decision,
                                      const VerifiedRemoteInvitation& against) const {
    const RemoteEmployeeReceipt receipt{remote.pairing.sign(paired, 2), remote.pairing.sign(decision, 2)};
    return against.verifyOffer(remote.signOffer(remote.approvalOffer(claim, receipt)), remote.requestID, claim, now);
  }
  // The usual case: judged by the fixture's own invitation.
  RemoteEnrollmentOffer verifyReceipt(const PairingInvitation& paired, const DeviceDecision& decision) const {
    return verifyReceipt(paired, decision, invitation);
  }

  const PairingInvitation employeeInvitation = remote.pairing.invitation();
  const DeviceDecision approval = remote.pairing.decision(1, DeviceAuthorization::approved);
};

TEST_F(ApprovalTest, RefusesAnOlderVersionOrAnInvitationWithoutMember) {
  auto withoutMember = employeeInvitation;
  withoutMember.memberID.reset();
  // The member is removed from the decision as well, so the two still agree and wrongMember cannot
  // be the reason for the refusal.
  auto decisionWithoutMember = approval;
  decisionWithoutMember.memberID.reset();
  EXPECT_TOVEL_ERROR(verifyReceipt(withoutMember, decisionWithoutMember), TovelError::unsupportedVersion);
  // One old document is enough: first the invitation is of version 1, then the decision, each
  // beside a current partner.
  EXPECT_TOVEL_ERROR(verifyReceipt(remote.pairing.invitationVersion1(), approval), TovelError::unsupportedVersion);
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, remote.pairing.decisionVersion1(1, DeviceAuthorization::approved)),
                     TovelError::unsupportedVersion);
}

TEST_F(ApprovalTest, TheLedgersRulesJudgeTheReceipt) {
  auto expired = employeeInvitation;
  // Moved back together with the expiry so that the invitation still ends after it was issued. It
  // expires exactly at `now`, which already counts as expired.
  expired.issuedAt = now - 600;
  expired.expiresAt = now;
  auto otherDevice = employeeInvitation;
  otherDevice.deviceID = uuidFilledWith(0x96);
  auto otherMember = approval;
  otherMember.memberID = uuidFilledWith(0x95);
  auto otherInvitation = approval;
  otherInvitation.invitationID = uuidFilledWith(0x94);
  auto future = approval;
  // Issued 6 s ahead, too far to count as a difference between clocks.
  future.issuedAt = now + 6;

  EXPECT_TOVEL_ERROR(verifyReceipt(expired, approval), TovelError::expiredInvitation);
  EXPECT_TOVEL_ERROR(verifyReceipt(otherDevice, approval), TovelError::wrongDevice);
  // The receipt must carry a decision that approves. One still pending is well formed and signed,
  // yet no valid step for the ledger.
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, remote.pairing.decision(1, DeviceAuthorization::pendingApproval)),
                     TovelError::invalidTransition);
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, otherMember), TovelError::wrongMember);
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, otherInvitation), TovelError::wrongDevice);
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, future), TovelError::futureInvitation);
  // Approved, but made with 0 where the accepted decision has 1, which the ledger takes as out of
  // date.
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, remote.pairing.decision(0, DeviceAuthorization::approved)),
                     TovelError::staleDecision);
}

// Revoked is not handled like pending: the error is wrongDevice, not invalidTransition. Callers
// that tell the codes apart depend on this.
TEST_F(ApprovalTest, RefusesARevocationAsTheWrongDevice) {
  EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, remote.pairing.decision(1, DeviceAuthorization::revoked)),
                     TovelError::wrongDevice);
}

// The scratch ledger holds no registration, so nothing but the offer's own checks
// compares the invitation with the shop's setup.
TEST_F(ApprovalTest, RefusesAnInvitationLeadingElsewhereThanTheSetup) {
  // The receipt stays the same throughout while the setup changes, so what is tested is the
  // comparison between the two.
  for (const auto& [changed, setup] : remote.pairing.setupsLeadingElsewhere()) {
    SCOPED_TRACE(changed);
    const auto envelope = remote.shop().envelope(setup);
    // The metadata is made for the changed envelope; otherwise its setup digest would not match
    // and verify() would throw before any offer is judged.
    const auto elsewhere =
        RemoteInvitationFile::fromJson(remote.fileJson(envelope, remote.sign(remote.metadata(envelope)),
                                                       remote.capabilitySecretText()))
            .verify(remote.fingerprint(), now, false);
    EXPECT_TOVEL_ERROR(verifyReceipt(employeeInvitation, approval, elsewhere), TovelError::wrongDevice);
  }
}

TEST_F(ApprovalTest, RefusesAReceiptNotSignedByTheSetupKey) {
  const TestSigner other{9};
  const RemoteEmployeeReceipt forgedInvitation{
      other.sign(SignedPurpose::invitation, employeeInvitation.toJson()),
      remote.pairing.sign(approval)};
  const RemoteEmployeeReceipt forgedDecision{remote.pairing.sign(employeeInvitation),
                                             other.sign(SignedPurpose::decision, approval.toJson())};
  // Both documents bear the right key's signature but sit in each other's place, so each is opened
  // for the wrong purpose.
  const RemoteEmployeeReceipt swapped{remote.pairing.sign(approval), remote.pairing.sign(employeeInvitation)};
  for (const auto& receipt : {forgedInvitation, forgedDecision, swapped}) {
    EXPECT_TOVEL_ERROR(invitation.verifyOffer(remote.signOffer(remote.approvalOffer(claim, receipt)),
                                              remote.requestID, claim, now),
                       TovelError::invalidSignature);
  }
}

TEST_F(ApprovalTest, RefusesAnApprovalForAnotherClaimsDevice) {
  // A claim for another employee device: its approval would pair the wrong key.
  auto otherClaimDevice = remote.employeeDevice();
  // The device keeps its other fields and gets a different key.
  otherClaimDevice.publicKey = keyFilledWith(0x35);
  const auto otherClaim = RemoteEnrollmentClaim::makeSigned(TestRemoteInvitation::capabilitySecret().bytes(),
                                                            remote.shop().siteID, remote.invitationID,
                                                            remote.setupDevice, otherClaimDevice, now);
  // The offer answers otherClaim, so its digest matches and the staleness checks pass. What
  // remains is the receipt, which approves the original key; accepting it would tie the approval
  // to a device that did not make this claim.
  const auto offer = remote.signOffer(remote.approvalOffer(otherClaim, remote.receipt()));
  EXPECT_TOVEL_ERROR(invitation.verifyOffer(offer, remote.requestID, otherClaim, now), TovelError::wrongDevice);
}

}  // namespace
}  // namespace tovel
