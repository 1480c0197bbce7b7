/*
 * Tests signed documents from the exact signed bytes up to opening a typed record. A test signer
 * stands for the shop, and device decisions serve as the record. The failure tests keep two stages
 * apart: anything wrong before or in the signature check gives invalidSignature, while a correctly
 * signed payload that does not decode gives invalidConfiguration. The remaining tests cover the
 * version peek and the JSON form, neither of which looks at the signature.
 */
#include "TovelCore/Documents/SignedDocument.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestSigner.h"
#include "common/Bytes.h"

namespace tovel {
namespace {

using testsupport::keyFilledWith;
using testsupport::TestSigner;
using testsupport::uuidFilledWith;

class SignedDocumentTest : public ::testing::Test {
 protected:
  nlohmann::json decisionJson() const {
    return DeviceDecision{2, siteID, uuidFilledWith(0x22), uuidFilledWith(0x33), keyFilledWith(0x44), 7, 1000,
                          DeviceAuthorization::approved, uuidFilledWith(0x55)}
        .toJson();
  }

  SignedDocument signedDecision() const { return signer.sign(SignedPurpose::decision, decisionJson()); }

  // A decision padded with an undeclared key to exactly `size` payload bytes.
  halcyra::Bytes decisionPayloadOfSize(std::size_t size) const {
    // Encodes once with empty padding to learn the base size, then adds one "x" per missing byte,
    // as each takes one byte in the encoding. The size must be at least that base, or the unsigned
    // subtraction wraps round.
    auto payload = decisionJson();
    payload["padding"] = "";
    const std::size_t base = encodeJson(payload).size();
    payload["padding"] = std::string(size - base, 'x');
    return encodeJsonBytes(payload);
  }

  const halcyra::Uuid siteID = uuidFilledWith(0x11);
  const TestSigner signer{1};
  // Declared last because members are initialised in declaration order and this one is built from
  // the signer and the site above.
  const TrustedSite trust = signer.trust(siteID);
};

TEST_F(SignedDocumentTest, SigningInputNamesProductVersionAndPurposeBeforeThePayload) {
  const auto input = SignedDocument::signingInput("shop-setup", halcyra::asBytes("{}"), 2);
  // The length is passed because the literal contains a NUL: 27 characters of prefix, the NUL and
  // the 2 payload bytes make 30.
  const std::string expected("Halcyra Tovel/v2/shop-setup\0{}", 30);
  EXPECT_EQ(halcyra::toString(input), expected);
  // A two-digit version is written out in plain decimal, and with an empty payload the NUL is the
  // last byte.
  EXPECT_EQ(halcyra::toString(SignedDocument::signingInput("decision", {}, 10)),
            std::string("Halcyra Tovel/v10/decision\0", 27));
}

TEST_F(SignedDocumentTest, OpensARecordSignedByTheTrustedKey) {
  const auto opened = signedDecision().open<DeviceDecision>(SignedPurpose::decision, 2, trust);
  EXPECT_EQ(opened, DeviceDecision::fromJson(decisionJson()));
}

TEST_F(SignedDocumentTest, OpensWithTheVersionItWasSignedWith) {
  // The third argument is the signing version. The payload itself still says version 2, and
  // opening with 1 succeeds, so the signing version alone has to match.
  const auto document = signer.sign(SignedPurpose::decision, decisionJson(), 1);
  EXPECT_NO_THROW(document.open<DeviceDecision>(SignedPurpose::decision, 1, trust));
  EXPECT_TOVEL_ERROR(document.open<DeviceDecision>(SignedPurpose::decision, 2, trust), TovelError::invalidSignature);
}

TEST_F(SignedDocumentTest, APayloadOfTheLimitVerifies) {
  // The limit is inclusive, so 16384 bytes must pass; the 16385-byte document in the next test is
  // the first size refused.
  const auto document = signer.signPayload(SignedPurpose::decision, decisionPayloadOfSize(SignedDocument::maximumPayloadSize));
  ASSERT_EQ(document.payload.size(), 16384u);
  EXPECT_NO_THROW(document.open<DeviceDecision>(SignedPurpose::decision, 2, trust));
}

TEST_F(SignedDocumentTest, EveryBrokenSignatureIsInvalidSignature) {
  struct Case {
    const char* name;
    SignedDocument document;
    std::string_view purpose;
    std::int64_t version;
    TrustedSite trust;
  };
  // Each variant starts from a fresh valid document and gets a single fault, so no other fault can
  // cause the refusal.
  auto flippedPayload = signedDecision();
  flippedPayload.payload[10] ^= 0x01;
  auto flippedSignature = signedDecision();
  flippedSignature.signature[0] ^= 0x80;
  auto shortSignature = signedDecision();
  shortSignature.signature.pop_back();
  auto longSignature = signedDecision();
  longSignature.signature.push_back(0);
  // Correctly signed, but one byte over the limit: refused before the key is used.
  const auto oversized = signer.signPayload(SignedPurpose::decision, decisionPayloadOfSize(16385));
  const TestSigner otherSigner{77};

  // The last rows but one leave the document intact and change only what the caller passes:
  // purpose, signing version or trusted key. Each of these changes the bytes or the key that the
  // signature is checked against.
  const Case cases[] = {
      {"flipped payload byte", flippedPayload, SignedPurpose::decision, 2, trust},
      {"flipped signature byte", flippedSignature, SignedPurpose::decision, 2, trust},
      {"63-byte signature", shortSignature, SignedPurpose::decision, 2, trust},
      {"65-byte signature", longSignature, SignedPurpose::decision, 2, trust},
      {"16385-byte payload", oversized, SignedPurpose::decision, 2, trust},
      {"another purpose", signedDecision(), SignedPurpose::invitation, 2, trust},
      {"another signing version", signedDecision(), SignedPurpose::decision, 1, trust},
      {"another key", signedDecision(), SignedPurpose::decision, 2, otherSigner.trust(siteID)},
      {"empty signature", SignedDocument{halcyra::toBytes("{}"), {}}, SignedPurpose::decision, 2, trust},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Going through open also shows that the signature is checked before any parsing: a damaged
    // payload must not surface as invalidConfiguration.
    EXPECT_TOVEL_ERROR(c.document.open<DeviceDecision>(c.purpose, c.version, c.trust), TovelError::invalidSignature);
  }
}

TEST_F(SignedDocumentTest, AVerifiedPayloadThatIsNotTheRecordIsInvalidConfiguration) {
  auto withBadKey = decisionJson();
  withBadKey["devicePublicKey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto withoutRevision = decisionJson();
  withoutRevision.erase("revision");
  auto withCapitalCase = decisionJson();
  // Enumeration texts are matched by exact case, so "Approved" does not decode as approved.
  withCapitalCase["authorization"] = "Approved";
  const struct {
    const char* name;
    halcyra::Bytes payload;
  } cases[] = {
      {"not JSON", halcyra::toBytes("not json at all")},
      {"empty", {}},
      {"a JSON array", halcyra::toBytes("[1,2]")},
      {"all-zero device key", encodeJsonBytes(withBadKey)},
      {"missing revision", encodeJsonBytes(withoutRevision)},
      {"authorization in another letter case", encodeJsonBytes(withCapitalCase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs the raw bytes as they are, so even text that is not JSON carries a valid signature and
    // the failure has to come from decoding.
    const auto document = signer.signPayload(SignedPurpose::decision, c.payload);
    EXPECT_TOVEL_ERROR(document.open<DeviceDecision>(SignedPurpose::decision, 2, trust),
                       TovelError::invalidConfiguration);
  }
}

TEST_F(SignedDocumentTest, ProtocolVersionReadsThePayloadHeaderOnly) {
  // Only the numbers 1 and 2 are accepted. The string "2" is not converted to a number, and keys
  // other than the version are ignored.
  const struct {
    const char* payload;
    std::int64_t version;  // 0: unsupportedVersion
  } cases[] = {
      {R"({"version":1,"other":true})", 1},
      {R"({"version":2})", 2},
      {R"({"version":3})", 0},
      {R"({"version":0})", 0},
      {R"({"version":"2"})", 0},
      {R"({"version":null})", 0},
      {R"({"other":2})", 0},
      {"[2]", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The signature is garbage: reading the header verifies nothing.
    const SignedDocument document{halcyra::toBytes(c.payload), halcyra::Bytes(64, 0)};
    if (c.version == 0) {
      EXPECT_TOVEL_ERROR(document.protocolVersion(), TovelError::unsupportedVersion);
    } else {
      EXPECT_EQ(document.protocolVersion(), c.version);
    }
  }
  // The size is tested before parsing, so this well-formed decision is refused for its length
  // alone, with a different error from the rows above.
  const SignedDocument oversized{decisionPayloadOfSize(16385), halcyra::Bytes(64, 0)};
  EXPECT_TOVEL_ERROR(oversized.protocolVersion(), TovelError::invalidSignature);
}

TEST_F(SignedDocumentTest, JsonFormIsTwoBase64TextsAndReadingDoesNotCheckSizes) {
  const SignedDocument document{halcyra::toBytes("{\"a\":1}"), halcyra::Bytes(63, 0xff)};
  const auto json = document.toJson();
  std::string escapedSignature;
  // 63 bytes of 0xff are 504 one-bits, or 84 groups of six, and each group encodes as "/". 63
  // divides by 3, so no "=" follows, and the JSON writer escapes each slash with a backslash.
  for (int i = 0; i < 84; ++i) escapedSignature += "\\/";
  EXPECT_EQ(encodeJson(json), R"({"payload":"eyJhIjoxfQ==","signature":")" + escapedSignature + "\"}");
  EXPECT_EQ(SignedDocument::fromJson(json), document);
  // Empty texts read as empty byte strings and the undeclared key is ignored.
  EXPECT_EQ(SignedDocument::fromJson(nlohmann::json::parse(R"({"payload":"","signature":"","extra":1})")),
            (SignedDocument{{}, {}}));
  EXPECT_THROW(SignedDocument::fromJson(nlohmann::json::parse(R"({"payload":"e30="})")), DecodingError);
  // "e30" is the payload of the line above without its "=", so missing base64 padding is refused
  // and not filled in.
  EXPECT_THROW(SignedDocument::fromJson(nlohmann::json::parse(R"({"payload":"e30","signature":""})")), DecodingError);
}

}  // namespace
}  // namespace tovel
