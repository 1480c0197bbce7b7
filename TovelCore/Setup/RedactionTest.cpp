// Records holding keys or signatures describe themselves by a fixed text only, also
// in test failure output, so no document or key ends up in a log.

#include <sstream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Documents/EnrollmentChallenge.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Setup/ShopDeviceRequest.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "TovelCore/testing/TestShop.h"
#include "common/Base64.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::TestShop;
using testsupport::TestSigner;
using testsupport::uuidFilledWith;

// Checks three ways a record can reach a log: its stream operator, GoogleTest's printer and the
// message of a failed comparison. `record` and `other` must differ, or the comparison does not
// fail and the helper reports an error. `secretPart` must be text the record really holds,
// otherwise its absence proves nothing.
template <typename Record>
void expectRedacted(const Record& record, const Record& other, const std::string& text,
                    const std::string& secretPart) {
  std::ostringstream streamed;
  streamed << record;
  EXPECT_EQ(streamed.str(), text);
  EXPECT_EQ(::testing::PrintToString(record), text);
  // This macro shows that the failure message contains the fixed text, but it cannot show that
  // something else is missing from it. The same comparison is therefore run once more below with
  // its message captured.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(record, other), text);
  // What a failing comparison prints holds nothing of the record itself.
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // While the reporter is in scope, this failure goes into `results` and does not fail the test.
    // Normal reporting returns at the closing brace, so the assertions after it count again.
    EXPECT_EQ(record, other);
  }
  // Stops here unless there is exactly one captured failure, since the next line reads entry 0.
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(std::string(results.GetTestPartResult(0).message()).find(secretPart), std::string::npos);
}

TEST(Redaction, SignedDocumentShowsNeitherPayloadNorSignature) {
  const TestSigner signer{1};
  const auto document = signer.signPayload(SignedPurpose::decision, halcyra::asBytes("{\"secretField\":1}"));
  auto other = document;
  // Flipping one bit of the signature is enough to make the two documents unequal while they keep
  // the same payload, so the search covers both printed sides.
  other.signature[0] ^= 1;
  expectRedacted(document, other, "SignedDocument(<redacted>)", "secretField");
  // The second run looks for the payload in Base64, the first for a piece of its plain text; a
  // printer could leak either form.
  expectRedacted(document, other, "SignedDocument(<redacted>)", halcyra::base64Encode(document.payload));
}

TEST(Redaction, RecordsWithKeysShowOnlyTheirName) {
  const TestSigner signer{1};
  const auto trust = signer.trust(uuidFilledWith(1));
  // Both trusts hold the same signing key and differ only in the site, so the key would show up if
  // either side were printed in full.
  expectRedacted(trust, signer.trust(uuidFilledWith(2)), "TrustedSite(<redacted>)", signer.publicKey().base64());

  const DeviceDecision decision{2, uuidFilledWith(1), uuidFilledWith(2), uuidFilledWith(3), keyFilledWith(0x44), 1,
                                5, DeviceAuthorization::approved, std::nullopt};
  auto other = decision;
  other.revision = 2;
  expectRedacted(decision, other, "DeviceDecision(<redacted>)", keyFilledWith(0x44).base64());
}

TEST(Redaction, SetupRecordsShowOnlyTheirName) {
  const TestShop shop;
  const auto hostKey = shop.hostPublicKey.base64();
  const auto signingKey = shop.signer.publicKey().base64();

  auto configuration = shop.configuration();
  auto otherConfiguration = configuration;
  otherConfiguration.endpointPort = 1;
  expectRedacted(configuration, otherConfiguration, "SiteConfiguration(<redacted>)", hostKey);

  // The host key sits inside the nested configuration, so this also shows that printing an
  // invitation does not print its members.
  const PairingInvitation invitation{2, uuidFilledWith(1), uuidFilledWith(2), keyFilledWith(0x44), 1, 2,
                                     configuration, std::nullopt};
  auto otherInvitation = invitation;
  otherInvitation.expiresAt = 3;
  expectRedacted(invitation, otherInvitation, "PairingInvitation(<redacted>)", hostKey);

  auto bootstrap = shop.bootstrap();
  auto otherBootstrap = bootstrap;
  otherBootstrap.name = "Other";
  expectRedacted(bootstrap, otherBootstrap, "ShopBootstrap(<redacted>)", hostKey);

  // The other envelope is signed over the renamed setup from above, while both carry the same
  // signing key.
  const auto envelope = shop.envelope();
  expectRedacted(envelope, shop.envelope(otherBootstrap), "ShopBootstrapEnvelope(<redacted>)", signingKey);
  // Verified declares no equality operator, so it cannot go through expectRedacted; only its
  // printed text is compared.
  EXPECT_EQ(::testing::PrintToString(envelope.verify(shop.signer.fingerprint())),
            "ShopBootstrapEnvelope.Verified(<redacted>)");

  const ShopSetup setup{1, shop.siteID, "Corner Shop", shop.signer.publicKey()};
  auto otherSetup = setup;
  otherSetup.version = 2;
  expectRedacted(setup, otherSetup, "ShopSetup(<redacted>)", signingKey);

  // The fingerprint has to match the envelope's key for the registration to be made. The key
  // searched for afterwards is the one that the envelope brings in.
  const auto registration =
      ShopRegistration::make(envelope, shop.signer.fingerprint(), uuidFilledWith(3), keyFilledWith(0x45), 0);
  auto otherRegistration = registration;
  otherRegistration.createdAt = 1;
  expectRedacted(registration, otherRegistration, "ShopRegistration(<redacted>)", signingKey);

  // The request takes its device key from the registration, where 0x45 was passed in, so that key
  // is the text to look for here.
  const auto request = ShopDeviceRequest::make(registration, "Till");
  auto otherRequest = request;
  otherRequest.name = "Till 2";
  expectRedacted(request, otherRequest, "ShopDeviceRequest(<redacted>)", keyFilledWith(0x45).base64());

  const EnrollmentChallenge challenge{uuidFilledWith(1), uuidFilledWith(2), uuidFilledWith(3), uuidFilledWith(4),
                                      keyFilledWith(0x46), std::string(64, 'a'), 10};
  EXPECT_EQ(::testing::PrintToString(challenge), "EnrollmentChallenge(<redacted>)");
}

}  // namespace
}  // namespace tovel
