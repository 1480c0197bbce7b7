// Records holding keys or signatures describe themselves by a fixed text only, also
// in test failure output, so no document or key ends up in a log.

#include <sstream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "TovelCore/DeviceDecision.h"
#include "TovelCore/SignedDocument.h"
#include "TovelCore/TrustedSite.h"
#include "TovelCore/testing/TestSigner.h"
#include "common/Base64.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::TestSigner;
using testsupport::uuidFilledWith;

// Takes two records that must differ: the mismatch is what makes googletest print them. The fixed
// text is expected by three routes, the stream operator, PrintToString and a failed EXPECT_EQ, and
// then the whole failure message is searched for secretPart. An empty secretPart would be found at
// position 0 and fail the check.
template <typename Record>
void expectRedacted(const Record& record, const Record& other, const std::string& text,
                    const std::string& secretPart) {
  std::ostringstream streamed;
  streamed << record;
  EXPECT_EQ(streamed.str(), text);
  EXPECT_EQ(::testing::PrintToString(record), text);
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(record, other), text);
  // What a failing comparison prints holds nothing of the record itself.
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Fails on purpose; the reporter collects the failure in results instead of failing the test,
    // and the inner scope restores normal reporting before the checks below.
    EXPECT_EQ(record, other);
  }
  // Ends the helper here if nothing was captured, since the next line reads result 0.
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(std::string(results.GetTestPartResult(0).message()).find(secretPart), std::string::npos);
}

TEST(Redaction, SignedDocumentShowsNeitherPayloadNorSignature) {
  const TestSigner signer{1};
  const auto document = signer.signPayload(SignedPurpose::decision, halcyra::asBytes("{\"secretField\":1}"));
  auto other = document;
  // One flipped bit makes the two unequal while the payload stays the same in both.
  other.signature[0] ^= 1;
  expectRedacted(document, other, "SignedDocument(<redacted>)", "secretField");
  // Second pass with the encoded form, because a printed payload could show up as Base64 and not
  // as the plain field name.
  expectRedacted(document, other, "SignedDocument(<redacted>)", halcyra::base64Encode(document.payload));
}

TEST(Redaction, RecordsWithKeysShowOnlyTheirName) {
  const TestSigner signer{1};
  const auto trust = signer.trust(uuidFilledWith(1));
  expectRedacted(trust, signer.trust(uuidFilledWith(2)), "TrustedSite(<redacted>)", signer.publicKey().base64());

  const DeviceDecision decision{2, uuidFilledWith(1), uuidFilledWith(2), uuidFilledWith(3), keyFilledWith(0x44), 1,
                                5, DeviceAuthorization::approved, std::nullopt};
  auto other = decision;
  // Only the revision differs, so both sides hold the key that is searched for.
  other.revision = 2;
  expectRedacted(decision, other, "DeviceDecision(<redacted>)", keyFilledWith(0x44).base64());
}

}  // namespace
}  // namespace tovel
