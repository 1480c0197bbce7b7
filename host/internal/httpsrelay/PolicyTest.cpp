/*
 * Tests the policy rules at and just past their limits, then the signed form. The tables edit a
 * fresh fixture policy for each case and call Validate at relayNow without any signature. The
 * signed tests encode the same fixture and pass it through VerifyPolicy, changing the label, the
 * time or the payload's tail.
 */
#include "host/internal/httpsrelay/Policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/testing/JsonWithNulCases.h"
#include "host/internal/httpsrelay/RelayFixtureForTests.h"
#include "host/internal/traversal/testing/ShopSigner.h"

namespace engine::httpsrelay {
namespace {

using namespace engine::testing;

using PolicyChange = std::function<void(Policy&)>;
// One table row: the edit made to a valid policy, and the words shown if the result is unexpected.
struct PolicyCase {
  const char* why;
  PolicyChange change;
};

// A well-formed digest of 64 lower-case digits that differs for each n, for filling admissions
// without duplicates.
std::string digest(int n) { return halcyra::sha256LowerHex(halcyra::asBytes(std::to_string(n))); }

// Being disabled or admitting nobody doesn't make a policy invalid, so both are among the accepted
// rows.
TEST(Policy, AcceptsAPolicyAtEachLimit) {
  const PolicyCase cases[] = {
      {"as built", [](auto&) {}},
      {"living 60 seconds", [](auto& p) { p.issuedAt = relayNow - 20, p.expiresAt = relayNow + 40; }},
      {"issued 5 seconds ahead", [](auto& p) { p.issuedAt = relayNow + 5, p.expiresAt = relayNow + 6; }},
      {"expiring in 1 second", [](auto& p) { p.expiresAt = relayNow + 1; }},
      {"disabled", [](auto& p) { p.enabled = false; }},
      {"no admissions", [](auto& p) { p.admissions.clear(); }},
      {"64 admissions", [](auto& p) {
         p.admissions.clear();
         // Identity and token may share a digest here because Validate compares identities only
         // with each other.
         for (int i = 0; i < 64; ++i) p.admissions.push_back({digest(i), digest(i)});
       }},
      {"origin with a port", [](auto& p) { p.origin = "https://relay.example:8443"; }},
  };
  for (const auto& c : cases) {
    auto policy = relayPolicy();
    c.change(policy);
    EXPECT_TRUE(policy.Validate(relayNow).ok()) << c.why;
  }
}

// Every row must end in the same error, whatever it breaks.
TEST(Policy, RefusesEveryBrokenRule) {
  // Issue at the smallest 64-bit time would overflow a plain subtraction and might then look like
  // a short life; it must count as far too long. The 2048-byte row builds 8 + 2041 = 2049 bytes.
  // The duplicate row repeats an identity with a different token digest, so the identity alone
  // must cause the refusal.
  const PolicyCase cases[] = {
      {"version 3", [](auto& p) { p.version = 3; }},
      {"living 61 seconds", [](auto& p) { p.issuedAt = relayNow - 21, p.expiresAt = relayNow + 40; }},
      {"issued 6 seconds ahead", [](auto& p) { p.issuedAt = relayNow + 6, p.expiresAt = relayNow + 7; }},
      {"expiring now", [](auto& p) { p.expiresAt = relayNow; }},
      {"expiring before it was issued", [](auto& p) { p.issuedAt = p.expiresAt; }},
      {"issued at the start of time", [](auto& p) { p.issuedAt = std::numeric_limits<std::int64_t>::min(); }},
      {"65 admissions", [](auto& p) {
         p.admissions.clear();
         // All 65 identities differ, so the count is what fails, not the duplicate rule.
         for (int i = 0; i < 65; ++i) p.admissions.push_back({digest(i), digest(i)});
       }},
      {"two admissions of one identity", [](auto& p) { p.admissions.push_back({p.admissions[0].identitySHA256, digest(1)}); }},
      {"identity digest of 31 bytes", [](auto& p) { p.admissions[0].identitySHA256.resize(62); }},
      {"token digest in upper case", [](auto& p) { p.admissions[0].tokenSHA256 = std::string(64, 'A'); }},
      {"nonce of 15 bytes", [](auto& p) { p.nonce.resize(30); }},
      {"nonce in upper case", [](auto& p) { p.nonce = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"site in upper case", [](auto& p) { p.siteID = "0D4C2B1A-9E8F-4A7B-8C6D-5E4F3A2B1C0D"; }},
      {"origin with a path", [](auto& p) { p.origin = "https://relay.example/v4"; }},
      {"origin over http", [](auto& p) { p.origin = "http://relay.example"; }},
      {"origin longer than 2048 bytes", [](auto& p) { p.origin = "https://" + std::string(2041, 'r'); }},
      {"origin host of 254 bytes", [](auto& p) { p.origin = "https://" + std::string(254, 'r'); }},
      {"all-zero host key", [](auto& p) { p.hostKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }},
      {"host key without padding", [](auto& p) { p.hostKey.pop_back(); }},
  };
  for (const auto& c : cases) {
    auto policy = relayPolicy();
    c.change(policy);
    const auto status = policy.Validate(relayNow);
    // Ends the test on an accepted policy, because error() below needs a failed status.
    ASSERT_FALSE(status.ok()) << c.why;
    EXPECT_EQ(status.error(), common::errors::httpsRelayUnavailable) << c.why;
  }
  // The longest host that passes, 253 bytes, beside the 254 refused in the table; this shows that
  // the refusal there is about length and not about the repeated letter.
  auto longest = relayPolicy();
  longest.origin = "https://" + std::string(253, 'r');
  EXPECT_TRUE(longest.Validate(relayNow).ok());
}

TEST(Policy, VerifiesOnlyUnderThePolicyLabel) {
  ShopSigner shop;
  const auto payload = *common::EncodeJSON(relayPolicy());
  const auto verified = VerifyPolicy(shop.sign("https-relay-policy-v4", payload), shop.rootKey(), relayNow);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(*verified, relayPolicy());
  // The payload is valid each time, so only the label can cause the refusal, even where it differs
  // from the right one in its last digit alone.
  for (const char* label : {"https-relay-grant-v4", "https-relay-challenge-v4", "https-relay-policy-v3"}) {
    const auto refused = VerifyPolicy(shop.sign(label, payload), shop.rootKey(), relayNow);
    ASSERT_FALSE(refused.ok()) << label;
    EXPECT_EQ(refused.error(), common::errors::httpsRelayUnavailable);
  }
  // Correctly signed, but expired by then.
  EXPECT_FALSE(VerifyPolicy(shop.sign("https-relay-policy-v4", payload), shop.rootKey(), relayNow + 40).ok());
}

// The added tail is signed too, so the signature holds and the refusal must come from decoding the
// entire payload.
TEST(Policy, RefusesASignedPolicyFollowedByANulAndASecondObject) {
  ShopSigner shop;
  const auto payload = halcyra::testing::followedByNulAndSecondObject(*common::EncodeJSON(relayPolicy()));
  const auto refused = VerifyPolicy(shop.sign("https-relay-policy-v4", payload), shop.rootKey(), relayNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), common::errors::httpsRelayUnavailable);
}

}  // namespace
}  // namespace engine::httpsrelay
