/*
 * Checks the claim's signed text, digest, JSON form and rules. A fixed claim in JSON, with known
 * nonce and expiry, serves the tests that compare exact bytes or break one rule at a time. A
 * fixture makes claims with the test capability secret, for what depends on signing: a fresh
 * nonce, a verifiable signature, the range of the expiry and bad secrets. The last test covers the
 * JSON form of DeviceIdentityDescription, which supplies the ID and key of each of the two
 * devices.
 */
#include "TovelCore/Remote/RemoteEnrollmentClaim.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/Error.h"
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
using testsupport::keyFilledWith;
using testsupport::nulJoined;
using testsupport::TestRemoteInvitation;

// For valid constants only: the result of parse() is dereferenced without a test.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Must be defined before expectedSignedText, which copies it while the file's globals are
// initialized in order of definition.
const std::string claimNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A claim as a peer would have sent it, the UUIDs in the given letter case.
json claimJson(bool upperCaseUuids) {
  // Takes the text by value, so it can change its own copy; digits and hyphens stay as they are.
  auto id = [&](std::string text) {
    if (upperCaseUuids) {
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF.
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
  };
  return {{"version", 1},
          {"purpose", "remote-enrollment"},
          {"siteID", id("6f1c2a9e-0b7d-4c3e-9a55-1e2f3a4b5c6d")},
          {"invitationID", id("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d")},
          {"setupDeviceID", id("5e7d9c1b-3a2f-4e6d-b8c0-d1e2f3a4b5c6")},
          {"setupPublicKey", "ISEhISEhISEhISEhISEhISEhISEhISEhISEhISEhISE="},
          {"deviceID", id("c9d8e7f6-a5b4-4c3d-9e2f-1a0b9c8d7e6f")},
          {"publicKey", "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI="},
          {"nonce", claimNonce},
          {"expiresAt", 1060},
          {"signature", "AAAA"}};
}

// Written out rather than built from the claim, so a change in order, label or letter case shows
// up. Version and purpose are absent, as the label covers them.
const std::string expectedSignedText = nulJoined({
    "Halcyra Tovel/v3/remote-invitation-claim",
    "6f1c2a9e-0b7d-4c3e-9a55-1e2f3a4b5c6d",
    "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d",
    "5e7d9c1b-3a2f-4e6d-b8c0-d1e2f3a4b5c6",
    "ISEhISEhISEhISEhISEhISEhISEhISEhISEhISEhISE=",
    "c9d8e7f6-a5b4-4c3d-9e2f-1a0b9c8d7e6f",
    "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=",
    claimNonce,
    "1060",
});

// The fixed signature "AAAA" is base64 for three zero bytes, which is why the expected digest
// input ends in three NULs. Their length is given explicitly, since a string made from the pointer
// alone would be empty.
TEST(RemoteEnrollmentClaim, SignsTheExactTextWithLowerCaseUuidsWhateverCaseTheyCameIn) {
  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper-case UUIDs" : "lower-case UUIDs");
    const auto claim = RemoteEnrollmentClaim::fromJson(claimJson(upper));
    EXPECT_EQ(halcyra::toString(claim.signedBytes()), expectedSignedText);
    // The digest covers the signature too, although it is not signed.
    EXPECT_EQ(claim.claimDigest(), halcyra::sha256LowerHex(halcyra::asBytes(expectedSignedText + std::string("\0\0\0", 3))));
    // What is sent carries the same lower-case text.
    EXPECT_EQ(json::parse(encodeJson(claim.toJson())), claimJson(false));
  }
}

// Flips the lowest and the highest bit of each signature byte in turn, six variants for three
// bytes. The digest must change each time while the signed text stays the same, so an offer that
// names a digest is tied to one signature and not just to the claim's fields.
TEST(RemoteEnrollmentClaim, TheDigestChangesWithEveryByteOfTheSignature) {
  const auto claim = RemoteEnrollmentClaim::fromJson(claimJson(false));
  for (std::size_t i = 0; i < claim.signature.size(); ++i) {
    for (const std::uint8_t bit : {0x01, 0x80}) {
      auto changed = claim;
      changed.signature[i] ^= bit;
      EXPECT_NE(changed.claimDigest(), claim.claimDigest());
      EXPECT_EQ(changed.signedBytes(), claim.signedBytes());
    }
  }
}

// Makes claims for two devices with different IDs and keys, as the rules demand; only the time is
// left to the test.
class MadeClaimTest : public ::testing::Test {
 protected:
  RemoteEnrollmentClaim make(std::int64_t at) const {
    return RemoteEnrollmentClaim::makeSigned(TestRemoteInvitation::capabilitySecret().bytes(), remote.shop().siteID,
                                             remote.invitationID, setup, device, at);
  }

  const TestRemoteInvitation remote{};
  // The same IDs and keys as in the fixed JSON, with the UUIDs given in upper case.
  const DeviceIdentityDescription setup{uuid("5E7D9C1B-3A2F-4E6D-B8C0-D1E2F3A4B5C6"), keyFilledWith(0x21)};
  const DeviceIdentityDescription device{uuid("C9D8E7F6-A5B4-4C3D-9E2F-1A0B9C8D7E6F"), keyFilledWith(0x22)};
};

TEST_F(MadeClaimTest, TwoClaimsFromTheSameInputsDifferAndBothVerifyWithTheCapabilityKey) {
  // The same inputs and time twice, so any difference between the claims comes from the nonce.
  const auto first = make(TestRemoteInvitation::now);
  const auto second = make(TestRemoteInvitation::now);
  for (const auto* claim : {&first, &second}) {
    EXPECT_EQ(claim->version, 1);
    EXPECT_EQ(claim->purpose, "remote-enrollment");
    EXPECT_EQ(claim->siteID, remote.shop().siteID);
    EXPECT_EQ(claim->invitationID, remote.invitationID);
    EXPECT_EQ(claim->setupDeviceID, setup.id);
    EXPECT_EQ(claim->setupPublicKey, setup.publicKey);
    EXPECT_EQ(claim->deviceID, device.id);
    EXPECT_EQ(claim->publicKey, device.publicKey);
    EXPECT_EQ(claim->expiresAt, TestRemoteInvitation::now + 60);
    EXPECT_EQ(claim->nonce.size(), 64u);
    EXPECT_EQ(claim->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Verifies over text rebuilt from the finished claim, which also runs the claim's rules once
    // more.
    EXPECT_TRUE(halcyra::ed25519::verify(TestRemoteInvitation::capabilityPublicKey().rawBytes(), claim->signedBytes(),
                                         claim->signature));
    // What the coordination service receives reads back as the same claim.
    EXPECT_EQ(RemoteEnrollmentClaim::fromJson(json::parse(encodeJson(claim->toJson()))), *claim);
  }
  // The nonce is in the signed text, and the digest covers both text and signature, so a fresh
  // nonce changes all three.
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.signature, second.signature);
  EXPECT_NE(first.claimDigest(), second.claimDigest());
}

TEST_F(MadeClaimTest, RefusesTwoRolesForOneDevice) {
  const auto secret = TestRemoteInvitation::capabilitySecret();
  // Each of the two descriptions breaks one rule only: the first repeats the setup's ID with
  // another key, the second its key with another ID.
  const DeviceIdentityDescription sameID{setup.id, device.publicKey};
  const DeviceIdentityDescription sameKey{device.id, setup.publicKey};
  for (const auto& other : {sameID, sameKey}) {
    EXPECT_TOVEL_ERROR(RemoteEnrollmentClaim::makeSigned(secret.bytes(), remote.shop().siteID, remote.invitationID,
                                                         setup, other, TestRemoteInvitation::now),
                       TovelError::invalidConfiguration);
  }
}

// now + 60 must be a time; a claim near the end of the clock is refused, not wrapped.
TEST_F(MadeClaimTest, RefusesAnExpiryBeyondTheLargestTime) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // largest - 60 + 60 is exactly the largest value and passes; one second later the sum no longer
  // fits.
  EXPECT_EQ(make(largest - 60).expiresAt, largest);
  EXPECT_TOVEL_ERROR(make(largest - 59), TovelError::invalidConfiguration);
  EXPECT_TOVEL_ERROR(make(largest), TovelError::invalidConfiguration);
  // An expiry before 1 is refused by the claim's own rules.
  EXPECT_EQ(make(-59).expiresAt, 1);
  // -60 + 60 is 0, one below the smallest permitted expiry, whereas -59 gave 1.
  EXPECT_TOVEL_ERROR(make(-60), TovelError::invalidConfiguration);
  // Adding 60 to the smallest value does not overflow, so it is the negative expiry that is
  // refused.
  EXPECT_TOVEL_ERROR(make(std::numeric_limits<std::int64_t>::min()), TovelError::invalidConfiguration);
}

// The sizes include both neighbours of the 32 bytes of a seed. Devices and time are valid, so the
// secret is the only fault.
TEST_F(MadeClaimTest, ASecretThatIsNoSeedFailsAsThePlatformsKeyError) {
  for (const std::size_t size : {0, 31, 33, 64}) {
    const halcyra::Bytes secret(size, 7);
    try {
      RemoteEnrollmentClaim::makeSigned(secret, remote.shop().siteID, remote.invitationID, setup, device, 1000);
      ADD_FAILURE() << "signed with a secret of " << size << " bytes";
    } catch (const TovelError&) {
      // TovelError is what a broken claim rule gives; a bad secret must stay distinguishable from
      // that.
      ADD_FAILURE() << "a secret of " << size << " bytes is the platform's error";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), "CryptoKit.CryptoKitError");
      EXPECT_EQ(error.code(), 1);
    }
  }
}

TEST(RemoteEnrollmentClaim, RefusesEveryBrokenRuleInTextAndDigest) {
  // Each change breaks a single rule of a claim that is otherwise valid, so no other test in
  // signedBytes() can hide a missing one. Character 10 of the nonce is "a", so writing "A" changes
  // its case and not its value, and "g" is the first letter past the hexadecimal digits.
  const std::vector<std::pair<std::string, std::function<void(RemoteEnrollmentClaim&)>>> cases = {
      {"version 2", [](auto& c) { c.version = 2; }},
      {"another purpose", [](auto& c) { c.purpose = "Remote-Enrollment"; }},
      {"one device twice", [](auto& c) { c.deviceID = c.setupDeviceID; }},
      {"one key twice", [](auto& c) { c.publicKey = c.setupPublicKey; }},
      {"upper-case nonce", [](auto& c) { c.nonce[10] = 'A'; }},
      {"63-digit nonce", [](auto& c) { c.nonce.pop_back(); }},
      {"65-digit nonce", [](auto& c) { c.nonce += "0"; }},
      {"nonce with another character", [](auto& c) { c.nonce[0] = 'g'; }},
      {"expiry 0", [](auto& c) { c.expiresAt = 0; }},
      {"negative expiry", [](auto& c) { c.expiresAt = -1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Read anew for each case, so changes do not add up.
    auto claim = RemoteEnrollmentClaim::fromJson(claimJson(false));
    change(claim);
    EXPECT_TOVEL_ERROR(claim.signedBytes(), TovelError::invalidConfiguration);
    // The digest is built on signedBytes(), so it must fail in the same way and never return a
    // value for a broken claim.
    EXPECT_TOVEL_ERROR(claim.claimDigest(), TovelError::invalidConfiguration);
  }
}

TEST(DeviceIdentityDescription, ReadsBackWhatItWrites) {
  const DeviceIdentityDescription device{uuid("c9d8e7f6-a5b4-4c3d-9e2f-1a0b9c8d7e6f"), keyFilledWith(0x22)};
  const auto written = json::parse(encodeJson(device.toJson()));
  // The ID is written in upper case here, unlike in a claim, where the same UUID is in lower case.
  EXPECT_EQ(written, (json{{"id", "C9D8E7F6-A5B4-4C3D-9E2F-1A0B9C8D7E6F"},
                           {"publicKey", "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI="}}));
  EXPECT_EQ(DeviceIdentityDescription::fromJson(written), device);
  // "AAAA" is proper base64 but gives only three bytes, so it is refused as a key and not as text.
  EXPECT_TOVEL_ERROR(DeviceIdentityDescription::fromJson(json{{"id", device.id.lowerText()}, {"publicKey", "AAAA"}}),
                     TovelError::invalidKey);
}

}  // namespace
}  // namespace tovel
