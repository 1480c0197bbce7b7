#include "TovelCore/Documents/TrustedSite.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestSigner.h"
#include "TovelCore/testing/TestTexts.h"

namespace tovel {
namespace {

using testsupport::TestSigner;
using testsupport::upperCased;
using testsupport::uuidFilledWith;
using testsupport::withColons;

TEST(TrustedSite, ConfirmedOnlyByTheExactLowerCaseFingerprint) {
  const TestSigner signer{1};
  const TestSigner other{2};
  const auto siteID = uuidFilledWith(0xab);
  const auto fingerprint = signer.fingerprint();
  ASSERT_EQ(fingerprint.size(), 64u);

  const auto trust = TrustedSite::confirmed(siteID, signer.publicKey(), fingerprint);
  EXPECT_EQ(trust.siteID, siteID);
  EXPECT_EQ(trust.signingKey, signer.publicKey());

  const std::string refused[] = {
      other.fingerprint(), upperCased(fingerprint), withColons(fingerprint), " " + fingerprint, fingerprint + "\n",
      fingerprint.substr(0, 63), "",
  };
  for (const auto& typed : refused) {
    SCOPED_TRACE(typed);
    EXPECT_TOVEL_ERROR(TrustedSite::confirmed(siteID, signer.publicKey(), typed), TovelError::untrustedSite);
  }
}

TEST(TrustedSite, JsonFormRoundTripsWithUpperCaseIdentifier) {
  const TestSigner signer{1};
  const auto trust = signer.trust(uuidFilledWith(0xab));
  const auto json = trust.toJson();
  EXPECT_EQ(json, (nlohmann::json{{"signingKey", signer.publicKey().base64()},
                                  {"siteID", "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB"}}));
  EXPECT_EQ(TrustedSite::fromJson(json), trust);

  auto lowerCase = json;
  lowerCase["siteID"] = "abababab-abab-abab-abab-abababababab";
  EXPECT_EQ(TrustedSite::fromJson(lowerCase), trust);

  auto badKey = json;
  badKey["signingKey"] = "AAAA";
  EXPECT_TOVEL_ERROR(TrustedSite::fromJson(badKey), TovelError::invalidKey);
  auto noSite = json;
  noSite.erase("siteID");
  EXPECT_THROW(TrustedSite::fromJson(noSite), DecodingError);
}

}  // namespace
}  // namespace tovel
