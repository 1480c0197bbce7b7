// The records of a remote setup describe themselves by fixed texts only, also in what
// a failing test prints, so that no capability secret, key or signature reaches a log.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "TovelCore/Remote/DeviceIdentityDescription.h"
#include "TovelCore/Remote/RemoteAccountRequest.h"
#include "TovelCore/Remote/RemoteEnrollmentClaim.h"
#include "TovelCore/Remote/RemoteEnrollmentOffer.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "common/Base64.h"
#include "common/Hex.h"

namespace tovel {
namespace {

using testsupport::TestRemoteInvitation;

// Everything GoogleTest reports when an assertion about the value fails.
template <typename Record>
std::string failureOutput(const Record& record) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The matcher refuses every value, so this assertion fails on purpose. The reporter catches
    // that failure in results instead of failing the running test, and its message contains the
    // printed record.
    EXPECT_THAT(record, ::testing::Truly([](const Record&) { return false; }));
  }
  // The reporter's block has to end first: while it is in place, a failure of this check would be
  // collected in results too and not be reported.
  EXPECT_EQ(results.size(), 1);
  // An empty text avoids reading an entry that does not exist. The caller then fails as well,
  // because it looks for the fixed text in the output.
  return results.size() == 1 ? results.GetTestPartResult(0).message() : "";
}

// The texts in which the capability secret could show up.
std::vector<std::string> secretForms() {
  const auto seed = TestRemoteInvitation::capabilitySeed();
  // Shortened forms also catch output that is cut off: the first 12 characters of the secret text,
  // 16 hexadecimal digits for the first 8 bytes, and the start of how GoogleTest prints the seed.
  return {TestRemoteInvitation::capabilitySecretText(), TestRemoteInvitation::capabilitySecretText().substr(0, 12),
          halcyra::lowerHex(seed).substr(0, 16), ::testing::PrintToString(seed).substr(0, 40)};
}

// Takes the record through three outputs: its stream operator, GoogleTest's printer and a failing
// assertion. The first two must equal the text exactly; the failure message has other words around
// it, so it is searched instead.
template <typename Record>
void expectShownOnlyAs(const Record& record, const std::string& text, const std::vector<std::string>& hidden) {
  std::ostringstream streamed;
  streamed << record;
  EXPECT_EQ(streamed.str(), text);
  // GoogleTest chooses a printer by its own rules, and a PrintTo overload would win over the
  // stream operator, so this can fail where the streamed text is right.
  EXPECT_EQ(::testing::PrintToString(record), text);
  const std::string output = failureOutput(record);
  // Shows that the message really describes the record. Without this, an empty output would pass
  // the searches below.
  EXPECT_NE(output.find(text), std::string::npos) << output;
  // Entries in hidden must not be empty, since an empty text is found at position 0 of any output
  // and would fail here.
  for (const auto& part : hidden) EXPECT_EQ(output.find(part), std::string::npos) << part;
}

TEST(RemoteRedaction, AnInvitationFileNeverShowsItsSecret) {
  const TestRemoteInvitation remote;
  const auto file = remote.file();
  auto hidden = secretForms();
  // The fingerprint and the public key are not the secret itself, but the file's text must not
  // show them either.
  hidden.push_back(remote.fingerprint());
  hidden.push_back(TestRemoteInvitation::capabilityPublicKey().base64());
  expectShownOnlyAs(file, "RemoteInvitationFile(<private capability>)", hidden);
}

TEST(RemoteRedaction, VerifiedInvitationAndItsMetadataShowOnlyTheirNames) {
  const TestRemoteInvitation remote;
  const auto verified = remote.verified();
  const std::vector<std::string> hidden = {TestRemoteInvitation::capabilityPublicKey().base64(),
                                           verified.metadata.email, verified.metadata.setupSHA256};
  expectShownOnlyAs(verified, "VerifiedRemoteInvitation(<redacted>)", hidden);
  // The metadata is a record of its own with its own stream operator, so it is checked apart from
  // the invitation that contains it.
  expectShownOnlyAs(verified.metadata, "RemoteInvitationMetadata(<redacted>)", hidden);
}

TEST(RemoteRedaction, ClaimsAndAccountRequestsShowNeitherKeysNorSignatures) {
  const TestRemoteInvitation remote;
  const auto secret = TestRemoteInvitation::capabilitySecret();
  // Different fill bytes give the setup and the device different keys.
  const DeviceIdentityDescription setup{halcyra::Uuid::random(), testsupport::keyFilledWith(0x21)};
  const DeviceIdentityDescription device{halcyra::Uuid::random(), testsupport::keyFilledWith(0x22)};
  const auto claim = RemoteEnrollmentClaim::makeSigned(secret.bytes(), remote.shop().siteID, remote.invitationID,
                                                       setup, device, TestRemoteInvitation::now);
  auto hidden = secretForms();
  // Sixteen Base64 characters cover the first 12 bytes of the signature.
  hidden.push_back(halcyra::base64Encode(claim.signature).substr(0, 16));
  hidden.push_back(claim.nonce);
  hidden.push_back(setup.publicKey.base64());
  expectShownOnlyAs(claim, "RemoteEnrollmentClaim(<redacted>)", hidden);
  expectShownOnlyAs(setup, "DeviceIdentityDescription(<redacted>)", hidden);

  const auto request =
      RemoteAccountRequest::makeSigned(secret.bytes(), RemoteAccountPurpose::create, remote.shop().siteID,
                                       remote.invitationID, setup.id, device.id, {"robin", "secret-password", "x"},
                                       TestRemoteInvitation::now);
  // The list keeps growing, so the request is also searched for the claim's signature and nonce.
  hidden.push_back(halcyra::base64Encode(request.signature).substr(0, 16));
  hidden.push_back(request.nonce);
  expectShownOnlyAs(request, "RemoteAccountRequest(<redacted>)", hidden);
}

TEST(RemoteRedaction, OffersAndWhatTheyCarryShowOnlyTheirNames) {
  const TestRemoteInvitation remote;
  const auto invitation = remote.verified();
  const auto claim = remote.claim();
  const auto admission = remote.admission(claim);
  // verifyOffer throws for an offer that does not fit, so both offers are built for the same claim
  // and opened with the same request identifier and time.
  const auto setupOffer = invitation.verifyOffer(remote.signOffer(remote.setupOffer(claim, remote.sign(admission))),
                                                 remote.requestID, claim, TestRemoteInvitation::now);
  const auto approval = invitation.verifyOffer(remote.signOffer(remote.approvalOffer(claim, remote.receipt())),
                                               remote.requestID, claim, TestRemoteInvitation::now);
  auto hidden = secretForms();
  hidden.push_back(claim.publicKey.base64());
  hidden.push_back(remote.setupDevice.publicKey.base64());
  hidden.push_back(halcyra::base64Encode(remote.sign(admission).signature).substr(0, 16));
  hidden.push_back(admission.clientAddress);

  expectShownOnlyAs(setupOffer, "RemoteEnrollmentOffer.setup(<redacted>)", hidden);
  // The offer and the alternative inside it print the same text. std::get throws if verifyOffer
  // returned the other kind, so this confirms the kind too.
  expectShownOnlyAs(std::get<RemoteEnrollmentOffer::Setup>(setupOffer.value),
                    "RemoteEnrollmentOffer.setup(<redacted>)", hidden);
  expectShownOnlyAs(approval, "RemoteEnrollmentOffer.approved(<redacted>)", hidden);
  expectShownOnlyAs(std::get<RemoteEnrollmentOffer::Approved>(approval.value),
                    "RemoteEnrollmentOffer.approved(<redacted>)", hidden);
  expectShownOnlyAs(admission, "BootstrapAdmission(<redacted>)", hidden);
  expectShownOnlyAs(remote.receipt(), "RemoteEmployeeReceipt(<redacted>)", hidden);
}

}  // namespace
}  // namespace tovel
