/*
 * Tests the grant rules from both sides of each limit, then the signed form. The table tests
 * change one fresh fixture grant per case and call Validate directly at the fixed time relayNow,
 * so no signature is involved. The later tests encode the fixture, sign it with a ShopSigner and
 * go through Verify, where label, root key, time and decoding decide. The last one covers the text
 * a grant prints.
 */
#include "host/internal/httpsrelay/Grant.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "common/testing/JsonWithNulCases.h"
#include "host/internal/httpsrelay/RelayFixtureForTests.h"
#include "host/internal/traversal/testing/ShopSigner.h"

namespace engine::httpsrelay {
namespace {

using namespace engine::testing;

using GrantChange = std::function<void(Grant&)>;
// One row of a table test: an edit applied to a valid grant, and the words printed when the
// outcome is wrong.
struct GrantCase {
  const char* why;
  GrantChange change;
};

// Values exactly on a limit must pass; the refusing table below holds the neighbours one second
// further, such as 3601 against 3600 here.
TEST(Grant, AcceptsAGrantAtEachLimit) {
  const GrantCase cases[] = {
      {"as built", [](auto&) {}},
      {"session of 3600 seconds", [](auto& g) { g.startedAt = g.expiresAt - 3600; }},
      {"issued when the session started", [](auto& g) { g.startedAt = g.issuedAt; }},
      {"living 60 seconds", [](auto& g) { g.issuedAt = g.expiresAt - 60; }},
      {"issued 5 seconds ahead", [](auto& g) { g.issuedAt = relayNow + 5, g.expiresAt = relayNow + 6; }},
      {"identity of a full tunnel", [](auto& g) {
         // Without purpose and invitation, the member no longer has to equal the invitation, so a
         // different lower-case UUID is put in to show that the rule is lifted.
         g.identity.purpose.clear();
         g.identity.invitationID.clear();
         g.identity.memberID = "22222222-3333-4444-8555-666666666666";
       }},
      {"origin of the shop without port", [](auto& g) { g.identity.httpsOrigin = "https://shop.example"; }},
      {"addresses in 172.16/12 and 192.168/16", [](auto& g) {
         // Two further private IPv4 ranges, so that the check isn't tied to the fixture's own
         // addresses.
         g.identity.peerAddress = "172.16.0.7";
         g.identity.destination = "192.168.1.1";
       }},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps one row's edit from reaching the next.
    auto grant = relayGrant();
    c.change(grant);
    EXPECT_TRUE(grant.Validate(relayNow).ok()) << c.why;
  }
}

// Each row must be refused with the one shared error, whichever field it breaks.
TEST(Grant, RefusesEveryBrokenRule) {
  // Some rows move two times together to keep the other rules satisfied. Issued 6 seconds ahead
  // also sets the expiry to relayNow + 7, leaving a lifetime of 1 second, so the tolerance of 5 is
  // what the row tests. The expiry at the largest 64-bit value passes the comparison with now and
  // must fall to the length limits.
  const GrantCase cases[] = {
      {"version 3", [](auto& g) { g.version = 3; }},
      {"origin with a query", [](auto& g) { g.origin = "https://relay.example?x"; }},
      {"session of 15 bytes", [](auto& g) { g.sessionID.resize(30); }},
      {"nonce in upper case", [](auto& g) { g.nonce = "00112233445566778899AABBCCDDEEFF"; }},
      {"equal token digests", [](auto& g) { g.hostTokenSHA256 = g.clientTokenSHA256; }},
      {"client token digest of 31 bytes", [](auto& g) { g.clientTokenSHA256.resize(62); }},
      {"upper-case site", [](auto& g) { g.identity.siteID = "0D4C2B1A-9E8F-4A7B-8C6D-5E4F3A2B1C0D"; }},
      {"device not a UUID", [](auto& g) { g.identity.deviceID = "device"; }},
      {"member not a UUID", [](auto& g) { g.identity.memberID = ""; }},
      {"equal keys", [](auto& g) { g.identity.hostKey = g.identity.publicKey; }},
      {"all-zero device key", [](auto& g) { g.identity.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }},
      {"another purpose", [](auto& g) { g.identity.purpose = "setup"; }},
      {"invitation without purpose", [](auto& g) { g.identity.purpose.clear(); }},
      {"purpose without invitation", [](auto& g) { g.identity.invitationID.clear(); }},
      {"member other than the invitation", [](auto& g) { g.identity.memberID = "22222222-3333-4444-8555-666666666666"; }},
      {"IPv6 peer address", [](auto& g) { g.identity.peerAddress = "fd00:20::7"; }},
      {"IPv6 destination", [](auto& g) { g.identity.destination = "fd00:20::1"; }},
      {"peer address in IPv6 form", [](auto& g) { g.identity.peerAddress = "::ffff:10.20.0.7"; }},
      {"public destination", [](auto& g) { g.identity.destination = "8.8.8.8"; }},
      {"shop origin with a path", [](auto& g) { g.identity.httpsOrigin = "https://shop.example/"; }},
      {"issued 6 seconds ahead", [](auto& g) { g.issuedAt = relayNow + 6, g.expiresAt = relayNow + 7; }},
      {"expiring now", [](auto& g) { g.expiresAt = relayNow; }},
      {"session not started", [](auto& g) { g.startedAt = 0; }},
      {"issued before the session started", [](auto& g) { g.startedAt = g.issuedAt + 1; }},
      {"expiring when issued", [](auto& g) { g.issuedAt = relayNow, g.expiresAt = relayNow; }},
      {"session longer than 3600 seconds", [](auto& g) { g.startedAt = g.expiresAt - 3601; }},
      {"living 61 seconds", [](auto& g) { g.issuedAt = g.expiresAt - 61; }},
      {"expiring at the end of time", [](auto& g) { g.expiresAt = std::numeric_limits<std::int64_t>::max(); }},
  };
  for (const auto& c : cases) {
    auto grant = relayGrant();
    c.change(grant);
    const auto status = grant.Validate(relayNow);
    // Must stop here if the grant was accepted, since the next line reads an error that then
    // wouldn't exist.
    ASSERT_FALSE(status.ok()) << c.why;
    EXPECT_EQ(status.error(), common::errors::httpsRelayUnavailable) << c.why;
  }
}

// The payload stays the same throughout; only label, root key or time changes, so each refusal
// comes from that one difference.
TEST(Grant, VerifiesOnlyUnderTheGrantLabelAndAtItsTime) {
  ShopSigner shop;
  const auto payload = *common::EncodeJSON(relayGrant());
  const auto verified = Verify(shop.sign("https-relay-grant-v4", payload), shop.rootKey(), relayNow);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(*verified, relayGrant());
  // A challenge carries the same payload type as a grant, so the label alone keeps one from
  // passing as the other.
  EXPECT_FALSE(Verify(shop.sign("https-relay-challenge-v4", payload), shop.rootKey(), relayNow).ok());
  EXPECT_FALSE(Verify(shop.sign("https-relay-policy-v4", payload), shop.rootKey(), relayNow).ok());
  // Signed by the first shop but checked against the root key of another signer.
  EXPECT_FALSE(Verify(shop.sign("https-relay-grant-v4", payload), ShopSigner(5).rootKey(), relayNow).ok());
  // The signature still holds 40 seconds later; of the time rules, only the expiry can start
  // failing as now grows.
  const auto late = Verify(shop.sign("https-relay-grant-v4", payload), shop.rootKey(), relayNow + 40);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), common::errors::httpsRelayUnavailable);
}

// The signature covers the whole payload, including the NUL and what follows, so it is the
// decoding that must refuse it. A decoder stopping at the NUL would see a valid grant.
TEST(Grant, RefusesASignedGrantFollowedByANulAndASecondObject) {
  ShopSigner shop;
  const auto payload = halcyra::testing::followedByNulAndSecondObject(*common::EncodeJSON(relayGrant()));
  const auto refused = Verify(shop.sign("https-relay-grant-v4", payload), shop.rootKey(), relayNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), common::errors::httpsRelayUnavailable);
}

// Printing a grant, for example into a log, must not reveal its identity, nonce or token digests.
TEST(Grant, DescribesItselfWithoutItsContent) {
  std::ostringstream out;
  out << relayGrant();
  EXPECT_EQ(out.str(), "<signed short-lived relay grant>");
}

}  // namespace
}  // namespace engine::httpsrelay
