/*
 * Checks how account requests are encoded, signed and read, from the payload bytes up to a
 * complete signed request. One table of purposes, fields and expected payloads feeds the payload,
 * signed text and signing tests, so a new purpose or field count has to be entered there. Requests
 * read from fixed JSON have a known nonce and expiry, so their signed text is compared byte for
 * byte. Requests from makeSigned() have a random nonce, so they are judged by their fields, by
 * verifying the signature and by a round trip through JSON.
 */
#include "TovelCore/Remote/RemoteAccountRequest.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelCore/testing/TestTexts.h"
#include "common/Digest.h"
#include "common/Ed25519.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using halcyra::Uuid;
using testsupport::nulJoined;
using testsupport::TestRemoteInvitation;
using testsupport::upperCased;

// 64 lower-case hexadecimal digits, the same form that the made requests are tested for.
const std::string requestNonce = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The four UUID texts are in lower case, the form that signedBytes() and toJson() must produce;
// tests derive the upper-case input from them with upperCased().
const std::string siteText = "6f1c2a9e-0b7d-4c3e-9a55-1e2f3a4b5c6d";
const std::string invitationText = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
const std::string setupDeviceText = "5e7d9c1b-3a2f-4e6d-b8c0-d1e2f3a4b5c6";
const std::string deviceText = "c9d8e7f6-a5b4-4c3d-9e2f-1a0b9c8d7e6f";

// The whole literal, NUL bytes included.
template <std::size_t size>
std::string literal(const char (&text)[size]) {
  // The array size counts the terminating NUL, which is dropped, while a NUL written in the text
  // stays. "remote-account-status\0" is an array of 23 characters and gives 22 bytes; building the
  // string from the pointer alone would stop at the first NUL and give 21.
  return std::string(text, size - 1);
}

// One purpose with a permitted set of fields and the exact bytes accountPayload() must return for
// them.
struct PayloadCase {
  RemoteAccountPurpose purpose;
  std::vector<std::string> fields;
  std::string payload;
};

// The literals are split after "\0" on purpose: written together, "\03" would be read as one octal
// escape and the count's digit would be lost. Counts are of UTF-8 bytes, so "pässwörd" has 8
// characters but counts as 10, and an empty field still appears as "0:".
const std::vector<PayloadCase>& payloadCases() {
  static const std::vector<PayloadCase> cases = {
      {RemoteAccountPurpose::challenge, {"abc"}, literal("remote-account-challenge\0" "3:abc")},
      {RemoteAccountPurpose::create,
       {"robin@halcyra.test", "", "pässwörd"},
       literal("remote-account-create\0" "18:robin@halcyra.test" "0:" "10:pässwörd")},
      {RemoteAccountPurpose::status, {}, literal("remote-account-status\0")},
      // A field's count keeps a colon in it from running into the next field.
      {RemoteAccountPurpose::create, {"a:1", "2:b", ""}, literal("remote-account-create\0" "3:a:1" "3:2:b" "0:")},
  };
  return cases;
}

// Comparing whole strings also proves the NUL after the purpose, which is there even for status
// with no fields.
TEST(RemoteAccountRequest, PayloadsCountEachFieldInBytes) {
  for (const auto& [purpose, fields, payload] : payloadCases()) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(halcyra::toString(RemoteAccountRequest::accountPayload(purpose, fields)), payload);
  }
}

// The counts lie around the permitted ones: one for challenge, three for create, none for status.
TEST(RemoteAccountRequest, RefusesAnotherNumberOfFields) {
  const std::vector<std::pair<RemoteAccountPurpose, std::size_t>> cases = {
      {RemoteAccountPurpose::challenge, 0}, {RemoteAccountPurpose::challenge, 2}, {RemoteAccountPurpose::create, 2},
      {RemoteAccountPurpose::create, 4},    {RemoteAccountPurpose::status, 1},
  };
  for (const auto& [purpose, count] : cases) {
    SCOPED_TRACE(std::string(rawValue(purpose)) + " with " + std::to_string(count));
    // One-byte fields keep well under the size limit, so the number of fields is the only ground
    // for refusal.
    const std::vector<std::string> fields(count, "x");
    EXPECT_TOVEL_ERROR(RemoteAccountRequest::accountPayload(purpose, fields), TovelError::invalidConfiguration);
    // The secret and the time are valid here, which shows that makeSigned() passes on the refusal
    // of accountPayload().
    EXPECT_TOVEL_ERROR(RemoteAccountRequest::makeSigned(TestRemoteInvitation::capabilitySecret().bytes(), purpose,
                                                        Uuid::random(), Uuid::random(), Uuid::random(),
                                                        Uuid::random(), fields, 1000),
                       TovelError::invalidConfiguration);
  }
}

TEST(RemoteAccountRequest, LimitsEachFieldTo1024Bytes) {
  const std::string exact(1024, 'x');
  const std::string over(1025, 'x');
  // "é" takes two bytes in UTF-8, so 1024 of them are within the limit in characters but twice
  // over it in bytes.
  std::string wide;
  for (int i = 0; i < 1024; ++i) wide += "é";
  // Stops the test if the source was compiled with another encoding, since the case below would
  // then prove nothing.
  ASSERT_EQ(wide.size(), 2048u);

  EXPECT_NO_THROW(RemoteAccountRequest::accountPayload(RemoteAccountPurpose::challenge, {exact}));
  // Two full fields make 2048 bytes together and still pass: the limit holds for each field, not
  // for the sum.
  EXPECT_NO_THROW(RemoteAccountRequest::accountPayload(RemoteAccountPurpose::create, {"", exact, exact}));
  for (const auto& field : {over, wide}) {
    EXPECT_TOVEL_ERROR(RemoteAccountRequest::accountPayload(RemoteAccountPurpose::challenge, {field}),
                       TovelError::invalidConfiguration);
    // The long field comes last, so a check of the first field alone would not be enough.
    EXPECT_TOVEL_ERROR(RemoteAccountRequest::accountPayload(RemoteAccountPurpose::create, {"a", "b", field}),
                       TovelError::invalidConfiguration);
  }
}

// A request as JSON with fixed values. The signature is only a placeholder that decodes as base64,
// since tests using this JSON never verify it.
json requestJson(RemoteAccountPurpose purpose, const std::string& payloadDigest, bool upperCaseUuids) {
  auto id = [&](const std::string& text) { return upperCaseUuids ? upperCased(text) : text; };
  return {{"version", 1},
          {"purpose", std::string(rawValue(purpose))},
          {"siteID", id(siteText)},
          {"invitationID", id(invitationText)},
          {"setupDeviceID", id(setupDeviceText)},
          {"deviceID", id(deviceText)},
          {"nonce", requestNonce},
          {"expiresAt", 1060},
          {"payloadSHA256", payloadDigest},
          {"signature", "AAAA"}};
}

// Both letter cases must lead to the same signed text and the same JSON, because signer and
// verifier may have received the UUIDs in different case.
TEST(RemoteAccountRequest, SignsTheExactTextOfEachPurposeWithLowerCaseUuids) {
  for (const auto& [purpose, fields, payload] : payloadCases()) {
    const std::string digest = halcyra::sha256LowerHex(halcyra::asBytes(payload));
    // The version has no field of its own in the signed text, and the digest goes in as text, just
    // as it was read.
    const std::string expected = nulJoined({"Halcyra Tovel/v3/remote-account-request", std::string(rawValue(purpose)),
                                            siteText, invitationText, setupDeviceText, deviceText, requestNonce, "1060",
                                            digest});
    for (const bool upperCase : {false, true}) {
      SCOPED_TRACE(std::string(rawValue(purpose)) + (upperCase ? " from upper-case UUIDs" : ""));
      const auto request = RemoteAccountRequest::fromJson(requestJson(purpose, digest, upperCase));
      EXPECT_EQ(halcyra::toString(request.signedBytes()), expected);
      // Parsing the written text again compares values, so member order and spacing do not matter.
      EXPECT_EQ(json::parse(encodeJson(request.toJson())), requestJson(purpose, digest, false));
    }
  }
}

TEST(RemoteAccountRequest, RefusesAPurposeThatIsNoneOfTheThree) {
  for (const char* purpose : {"remote-account-delete", "Remote-Account-Status", "status", ""}) {
    // Starts from a request that reads without error, so the purpose is the only thing wrong. The
    // empty digest does no harm, as reading does not test it.
    auto request = requestJson(RemoteAccountPurpose::status, "", false);
    request["purpose"] = purpose;
    try {
      RemoteAccountRequest::fromJson(request);
      // Reached only when reading did not throw; an exception of another type leaves the loop and
      // fails the test as well.
      ADD_FAILURE() << purpose;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << purpose;
    }
  }
  // The lookup itself reports an unknown text as an empty optional and is exact about letter case.
  EXPECT_EQ(remoteAccountPurposeFromRawValue("remote-account-create"), RemoteAccountPurpose::create);
  EXPECT_EQ(remoteAccountPurposeFromRawValue("remote-account-Create"), std::nullopt);
}

// Makes requests with the test capability secret and fixed identifiers, leaving purpose, fields
// and time to each test.
class MadeRequestTest : public ::testing::Test {
 protected:
  RemoteAccountRequest make(RemoteAccountPurpose purpose, const std::vector<std::string>& fields,
                            std::int64_t at) const {
    return RemoteAccountRequest::makeSigned(TestRemoteInvitation::capabilitySecret().bytes(), purpose, siteID,
                                            invitationID, setupDeviceID, deviceID, fields, at);
  }

  // Parsed from upper case, so the lower-case text expected in the sent JSON must come from
  // toJson() and not from the input.
  const Uuid siteID = *Uuid::parse(upperCased(siteText));
  const Uuid invitationID = *Uuid::parse(upperCased(invitationText));
  const Uuid setupDeviceID = *Uuid::parse(setupDeviceText);
  const Uuid deviceID = *Uuid::parse(deviceText);
};

TEST_F(MadeRequestTest, EachRequestIsFreshAndVerifiesWithTheCapabilityKey) {
  for (const auto& [purpose, fields, payload] : payloadCases()) {
    SCOPED_TRACE(payload);
    // Both requests get the same inputs and the same time, so only the nonce can set their signed
    // texts apart.
    const auto first = make(purpose, fields, 1000);
    const auto second = make(purpose, fields, 1000);
    for (const auto* request : {&first, &second}) {
      EXPECT_EQ(request->version, 1);
      EXPECT_EQ(request->purpose, purpose);
      EXPECT_EQ(request->siteID, siteID);
      EXPECT_EQ(request->invitationID, invitationID);
      EXPECT_EQ(request->setupDeviceID, setupDeviceID);
      EXPECT_EQ(request->deviceID, deviceID);
      // 1000 + 60, the fixed lifetime of a request.
      EXPECT_EQ(request->expiresAt, 1060);
      EXPECT_EQ(request->payloadSHA256, halcyra::sha256LowerHex(halcyra::asBytes(payload)));
      EXPECT_EQ(request->nonce.size(), 64u);
      EXPECT_EQ(request->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
      // signedBytes() is built anew from the finished request, so this fails if a signed field
      // were changed after signing.
      EXPECT_TRUE(halcyra::ed25519::verify(TestRemoteInvitation::capabilityPublicKey().rawBytes(),
                                           request->signedBytes(), request->signature));
      const auto sent = json::parse(encodeJson(request->toJson()));
      EXPECT_EQ(sent["siteID"], siteText);
      EXPECT_EQ(sent["invitationID"], invitationText);
      EXPECT_EQ(RemoteAccountRequest::fromJson(sent), *request);
    }
    // The nonce is part of the signed text, so a fresh one also changes the signature.
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.signature, second.signature);
  }
}

// now + 60 must be a time; a request near the end of the clock is refused, not wrapped.
TEST_F(MadeRequestTest, RefusesAnExpiryBeyondTheLargestTime) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // The last time that still works: largest - 60 + 60 is exactly the largest value, while largest
  // - 59 would pass it by one.
  EXPECT_EQ(make(RemoteAccountPurpose::status, {}, largest - 60).expiresAt, largest);
  EXPECT_TOVEL_ERROR(make(RemoteAccountPurpose::status, {}, largest - 59), TovelError::invalidConfiguration);
  EXPECT_TOVEL_ERROR(make(RemoteAccountPurpose::status, {}, largest), TovelError::invalidConfiguration);
}

}  // namespace
}  // namespace tovel
