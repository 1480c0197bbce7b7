/*
 * Checks admission validation by starting from one valid admission and changing it case by case.
 * One table holds values at the edge of what is allowed, the other holds values just outside a
 * rule or of the wrong kind, and each case carries a text that names it when it fails. A last test
 * moves the clock itself to the ends of its range.
 */
#include "host/internal/traversal/BootstrapAdmission.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "host/internal/traversal/testing/DocumentTime.h"

namespace engine::traversal {
namespace {

using testing::now;

// Values are given by position, so their order must follow the fields of AdmissionExpectation. The
// two keys differ, which lets the refusal cases swap them.
AdmissionExpectation expectation() {
  return {"0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d", "aa11bb22-cc33-4d44-8e55-ff6677889900",
          "11111111-2222-4333-8444-555555555555", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
          "99999999-8888-4777-8666-555555555555", "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="};
}

// Copies the identities from expectation, so they match until a case changes them. It is 10
// seconds old with 600 left, well inside the time limits, so a case that alters one time does not
// trip over the other. Values follow the declaration order of BootstrapAdmission.
BootstrapAdmission admission() {
  const auto e = expectation();
  return {3,
          "onboarding",
          e.siteID,
          e.invitationID,
          e.setupDeviceID,
          e.setupPublicKey,
          e.deviceID,
          e.publicKey,
          "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
          "10.20.0.1",
          "10.20.0.7",
          "https://shop.example:3443",
          now - 10,
          now + 600};
}

using AdmissionChange = std::function<void(BootstrapAdmission&)>;

// The change edits a fresh valid admission in place, so a case states only what differs.
struct AdmissionCase {
  const char* why;
  AdmissionChange change;
};

TEST(BootstrapAdmission, AcceptsAnAdmissionAtEachLimit) {
  const AdmissionCase cases[] = {
      {"as built", [](auto&) {}},
      {"issued 30 seconds ago", [](auto& a) { a.issuedAt = now - 30; }},
      {"issued 5 seconds ahead", [](auto& a) { a.issuedAt = now + 5; }},
      {"expiring in 900 seconds", [](auto& a) { a.expiresAt = now + 900; }},
      {"expiring in 1 second", [](auto& a) { a.expiresAt = now + 1; }},
      {"origin without port", [](auto& a) { a.httpsOrigin = "https://shop.example"; }},
      {"origin with port 443", [](auto& a) { a.httpsOrigin = "https://shop.example:443"; }},
      {"origin on the destination's address", [](auto& a) { a.httpsOrigin = "https://10.20.0.1:3443"; }},
      {"IPv6 addresses", [](auto& a) {
         a.destination = "fd00:20::1";
         a.clientAddress = "fd00:20::7";
         // The origin changes along with the destination, because a host that is an address has to
         // match it.
         a.httpsOrigin = "https://[fd00:20::1]";
       }},
      {"172.16/12 and 192.168/16", [](auto& a) {
         a.destination = "172.31.0.1";
         a.clientAddress = "192.168.0.7";
       }},
  };
  for (const auto& c : cases) {
    auto value = admission();
    c.change(value);
    EXPECT_TRUE(value.Validate(now, expectation()).ok()) << c.why;
  }
}

// Each change is meant to break one rule, so related fields are adjusted where a second rule would
// otherwise refuse first. The wrong keys are the expected ones in each other's place: well formed,
// but not the value expected there. The limits are tested one second past those accepted above,
// such as 31 seconds of age against 30.
TEST(BootstrapAdmission, RefusesEveryBrokenRule) {
  const AdmissionCase cases[] = {
      {"version 2", [](auto& a) { a.version = 2; }},
      {"another purpose", [](auto& a) { a.purpose = "employee-approval"; }},
      {"another site", [](auto& a) { a.siteID = "0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0e"; }},
      {"site in upper case", [](auto& a) { a.siteID = "0D4C2B1A-9E8F-4A7B-8C6D-5E4F3A2B1C0D"; }},
      {"another invitation", [](auto& a) { a.invitationID = "aa11bb22-cc33-4d44-8e55-ff6677889901"; }},
      {"another setup device", [](auto& a) { a.setupDeviceID = "11111111-2222-4333-8444-555555555556"; }},
      {"another setup key", [](auto& a) { a.setupPublicKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="; }},
      {"another device", [](auto& a) { a.deviceID = "99999999-8888-4777-8666-555555555556"; }},
      {"another device key", [](auto& a) { a.publicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="; }},
      {"all-zero host key", [](auto& a) { a.hostPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }},
      {"host key without padding", [](auto& a) { a.hostPublicKey.pop_back(); }},
      {"issued 31 seconds ago", [](auto& a) { a.issuedAt = now - 31; }},
      {"issued 6 seconds ahead", [](auto& a) { a.issuedAt = now + 6; }},
      {"issued at the start of time", [](auto& a) { a.issuedAt = std::numeric_limits<std::int64_t>::min(); }},
      {"expiring now", [](auto& a) { a.expiresAt = now; }},
      {"expiring in 901 seconds", [](auto& a) { a.expiresAt = now + 901; }},
      {"expiring at the end of time", [](auto& a) { a.expiresAt = std::numeric_limits<std::int64_t>::max(); }},
      {"client address equal to the destination", [](auto& a) { a.clientAddress = a.destination; }},
      {"same IPv6 address written differently", [](auto& a) {
         a.destination = "fd00:20::1";
         // Differs from the destination as text but parses to the same address, so this case fails
         // if the two are compared as strings.
         a.clientAddress = "fd00:20:0::1";
         a.httpsOrigin = "https://shop.example";
       }},
      {"IPv4 destination and IPv6 client", [](auto& a) { a.clientAddress = "fd00:20::7"; }},
      {"public client address", [](auto& a) { a.clientAddress = "8.8.8.8"; }},
      {"public destination", [](auto& a) { a.destination = "8.8.4.4"; }},
      {"client address in IPv6 form", [](auto& a) { a.clientAddress = "::ffff:10.20.0.7"; }},
      {"client address with a zone", [](auto& a) {
         // Makes both ends IPv6, so that the zone and not a family mismatch causes the refusal.
         a.destination = "fd00:20::1";
         a.clientAddress = "fd00:20::7%eth0";
       }},
      {"client address not an address", [](auto& a) { a.clientAddress = "client.example"; }},
      {"origin on port 8443", [](auto& a) { a.httpsOrigin = "https://shop.example:8443"; }},
      {"origin ending in a slash", [](auto& a) { a.httpsOrigin = "https://shop.example/"; }},
      {"origin with a lone question mark", [](auto& a) { a.httpsOrigin = "https://shop.example?"; }},
      {"origin over http", [](auto& a) { a.httpsOrigin = "http://shop.example"; }},
      {"origin on another address", [](auto& a) { a.httpsOrigin = "https://10.20.0.2"; }},
      {"origin with user information", [](auto& a) { a.httpsOrigin = "https://u@shop.example"; }},
  };
  for (const auto& c : cases) {
    auto value = admission();
    c.change(value);
    const auto status = value.Validate(now, expectation());
    // Stops here on an accepted admission, since there would be no error to compare on the next
    // line.
    ASSERT_FALSE(status.ok()) << c.why;
    EXPECT_EQ(status.error(), common::errors::shopIntroductionUnavailable) << c.why;
  }
}

// With now one below the maximum, issue and expiry are both 1 second ahead and pass. With now at
// the minimum, they lie 2^64 - 1 seconds ahead, which does not fit 64 bits: wrapped arithmetic
// would give -1, slip under both upper limits and accept the admission.
TEST(BootstrapAdmission, KeepsTimeComparisonsExactAtTheClocksEnds) {
  auto value = admission();
  value.issuedAt = std::numeric_limits<std::int64_t>::max();
  value.expiresAt = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(value.Validate(std::numeric_limits<std::int64_t>::max() - 1, expectation()).ok());
  EXPECT_FALSE(value.Validate(std::numeric_limits<std::int64_t>::min(), expectation()).ok());
}

}  // namespace
}  // namespace engine::traversal
