/*
 * Checks a tunnel profile from its making to its digest: it is built from an approved site, a
 * signed shop setup, an attempt ID and an optional LAN index, validated at a given time, written
 * as JSON, read back and hashed. TestPairing supplies signed inputs that match one another; a test
 * then changes one part and expects success or one exact error code. Reading and validating are
 * separate steps, so fromJson accepts profiles that validate() refuses. Times are passed in
 * relative to TestPairing::now, which keeps the results independent of the machine's clock, except
 * where the plain constructor is tried.
 */
#include "TovelCore/Session/TunnelProfile.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"
#include "common/Digest.h"

namespace tovel {
namespace {

using json = nlohmann::json;
using halcyra::Uuid;
using testsupport::TestPairing;

// The byte e1 holds a letter, so the upper and lower case texts of this UUID differ; the JSON and
// binding tests need that difference. It also stands in for a foreign device ID in the validation
// table, so it must not equal the pairing's own device ID.
const Uuid attempt = testsupport::uuidFilledWith(0xe1);

// Goes through make() and not the constructor, because make() takes the time of the check. With
// the default arguments the inputs must pass validation, otherwise the tests that start from this
// helper fail before they reach their own point.
TunnelProfile profileAt(const TestPairing& pairing, std::optional<std::uint32_t> lanIndex = std::nullopt,
                        std::int64_t at = TestPairing::now) {
  return TunnelProfile::make(pairing.approvedSite(), pairing.shop.envelope(), attempt, lanIndex, at);
}

TEST(TunnelProfile, AnApprovedPairingMakesAProfileThatValidatesAgainLater) {
  const TestPairing pairing;
  const TunnelProfile profile = profileAt(pairing, 1);
  EXPECT_EQ(profile.site(), pairing.approvedSite());
  EXPECT_EQ(profile.bootstrap(), pairing.shop.envelope());
  EXPECT_EQ(profile.attempt(), attempt);
  EXPECT_EQ(profile.lanInterfaceIndex(), 1u);
  // The extension's clock, somewhat later: expiry of the invitation is not consulted.
  EXPECT_NO_THROW(profile.validate(TestPairing::now + 100000));
  // The extension's clock, behind ours by up to the allowance.
  EXPECT_NO_THROW(profile.validate(TestPairing::now - 30));
  // The plain constructor validates at the current time.
  EXPECT_NO_THROW(TunnelProfile(pairing.approvedSite(), pairing.shop.envelope(), attempt));
}

// One refused input and the error it must give. `changePairing` acts before the setup is signed,
// `change` on the finished site, envelope and LAN index. A case leaves the hook it does not need
// as nullptr, which the loop has to test for, since calling an empty std::function throws.
struct ValidationCase {
  const char* name;
  std::function<void(PairedSite&, ShopBootstrapEnvelope&, std::optional<std::uint32_t>&)> change;
  std::function<void(TestPairing&)> changePairing;
  TovelErrorCode error;
};

TEST(TunnelProfile, ValidationRefusesWhatTheTunnelMustNotUse) {
  // Widens a change to the site alone to the three-argument form the table stores. `f` is captured
  // by value because the returned lambda outlives this call.
  auto siteChange = [](std::function<void(PairedSite&)> f) {
    return [f](PairedSite& site, ShopBootstrapEnvelope&, std::optional<std::uint32_t>&) { f(site); };
  };
  // The refused values lie on both sides of the accepted range: 0 is just below 1, and 2147483648
  // is just above 2147483647. 4294967295 is the largest value the 32-bit type can hold.
  auto lanIndex = [](std::uint32_t index) {
    return [index](PairedSite&, ShopBootstrapEnvelope&, std::optional<std::uint32_t>& lan) { lan = index; };
  };
  // The unchanged pairing is asserted to pass before the loop runs, so a refusal further down
  // comes from the change in its row and not from the fixture.
  const TestPairing base;
  const std::vector<ValidationCase> cases = {
      {"protocol version 1 site", siteChange([](PairedSite& site) { site = TestPairing().approvedSiteVersion1(); }),
       nullptr, TovelError::notApproved},
      {"pending site without decision", siteChange([](PairedSite& site) { site = TestPairing().pendingSite(); }),
       nullptr, TovelError::notApproved},
      {"revoked site", siteChange([](PairedSite& site) { site.authorization = DeviceAuthorization::revoked; }),
       nullptr, TovelError::notApproved},
      {"no member", siteChange([](PairedSite& site) { site.memberID.reset(); }), nullptr, TovelError::notApproved},
      {"configuration of another site",
       siteChange([](PairedSite& site) { site.configuration.siteID = testsupport::uuidFilledWith(0x99); }), nullptr,
       TovelError::notApproved},
      {"device key as host key",
       siteChange([](PairedSite& site) { site.configuration.hostPublicKey = site.devicePublicKey; }), nullptr,
       TovelError::notApproved},
      {"configuration breaking its rules",
       siteChange([](PairedSite& site) { site.configuration.allowedRoutes = {"0.0.0.0/0"}; }), nullptr,
       TovelError::invalidConfiguration},
      {"LAN index 0", lanIndex(0), nullptr, TovelError::invalidConfiguration},
      {"LAN index 2147483648", lanIndex(2147483648u), nullptr, TovelError::invalidConfiguration},
      {"LAN index 4294967295", lanIndex(4294967295u), nullptr, TovelError::invalidConfiguration},
      {"LAN index with an IPv6 destination",
       [](PairedSite& site, ShopBootstrapEnvelope&, std::optional<std::uint32_t>& lan) {
         // Destination, client address and route move to IPv6 together, so that mixed address
         // families are not what gets refused. The invitation is not signed again for the new
         // values, so the expected invalidConfiguration also requires this check to come before
         // the invitation is compared with the configuration.
         site.configuration.destination = "fd00::1";
         site.configuration.clientAddress = "fd00::2";
         site.configuration.allowedRoutes = {"fd00::1/128"};
         lan = 1;
       },
       nullptr, TovelError::invalidConfiguration},
      {"setup under another key", nullptr, [](TestPairing& p) { p.shop.signer = testsupport::TestSigner{2}; },
       TovelError::untrustedSite},
      {"invitation payload changed by one byte",
       siteChange([](PairedSite& site) { site.invitation.payload.back() ^= 0x01; }), nullptr,
       TovelError::invalidSignature},
      {"decision signature changed by one byte",
       siteChange([](PairedSite& site) { site.decision->signature[10] ^= 0x01; }), nullptr,
       TovelError::invalidSignature},
      {"decision of another revision", siteChange([](PairedSite& site) { site.decisionRevision = 2; }), nullptr,
       TovelError::invalidSignature},
      {"revoking decision",
       siteChange([](PairedSite& site) {
         // The replacement decision is properly signed, and the site still says it is approved.
         // What is refused is the disagreement between the two, and it is reported as
         // invalidSignature although the signature itself holds.
         const TestPairing pairing;
         site.decision = pairing.sign(pairing.decision(1, DeviceAuthorization::revoked));
       }),
       nullptr, TovelError::invalidSignature},
      {"invitation for another device", siteChange([](PairedSite& site) { site.deviceID = attempt; }), nullptr,
       TovelError::invalidSignature},
      {"invitation of another configuration",
       siteChange([](PairedSite& site) { site.configuration.name = "Corner Shop West"; }), nullptr,
       TovelError::invalidSignature},
      {"invitation signed under version 1 of the signing input",
       siteChange([](PairedSite& site) {
         // The invitation's content stays as it was and only the version of the signing input
         // differs, so the check cannot rely on the content alone.
         const TestPairing pairing;
         site.invitation = pairing.sign(pairing.invitation(), 1);
       }),
       nullptr, TovelError::invalidSignature},
  };
  ASSERT_NO_THROW(profileAt(base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPairing pairing;
    // This must run before envelope() is called below: the envelope is signed at that moment, and
    // a signer swapped in later would have no effect on it.
    if (c.changePairing) c.changePairing(pairing);
    // The site comes from a fresh pairing, so a changed signer reaches the envelope only. The site
    // then still names the first key while the setup carries the second, which gives
    // untrustedSite.
    PairedSite site = TestPairing().approvedSite();
    ShopBootstrapEnvelope envelope = pairing.shop.envelope();
    std::optional<std::uint32_t> lan;
    if (c.change) c.change(site, envelope, lan);
    EXPECT_TOVEL_ERROR(TunnelProfile::make(site, envelope, attempt, lan, TestPairing::now), c.error);
  }
}

TEST(TunnelProfile, ASetupLeadingElsewhereBelongsToAnotherShop) {
  const TestPairing pairing;
  // These setups are signed with the shop's own key, so the key and signature checks pass. Only
  // the comparison of the setup with the approved site can tell them apart, hence wrongShop and
  // not a signature error.
  for (const auto& other : pairing.setupsLeadingElsewhere()) {
    SCOPED_TRACE(other.changed);
    EXPECT_TOVEL_ERROR(
        TunnelProfile::make(pairing.approvedSite(), pairing.shop.envelope(other.setup), attempt, std::nullopt,
                            TestPairing::now),
        TovelError::wrongShop);
  }
}

TEST(TunnelProfile, ALanIndexNeedsAnIPv4Destination) {
  const TestPairing pairing;
  EXPECT_NO_THROW(profileAt(pairing, 1));
  // 2147483647 is 2^31 - 1, the last accepted index; the validation table above shows the next
  // value being refused.
  EXPECT_NO_THROW(profileAt(pairing, 2147483647u));
  EXPECT_NO_THROW(profileAt(pairing, std::nullopt));
}

// Signed documents issued at `issuedAt`, checked at `TestPairing::now`.
TEST(TunnelProfile, IssueTimesMayLieAtMostThirtySecondsAheadForEveryNow) {
  constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
  constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
  const TestPairing pairing;
  const TunnelProfile profile = profileAt(pairing);
  struct TimeCase {
    std::int64_t at;
    bool passes;
  };
  // The documents are issued at `now`, so a clock at now - 30 sees them 30 seconds ahead and
  // passes, while now - 31 sees 31 and fails. The extreme values guard the arithmetic: adding 30
  // to `maximum` would overflow, and so would subtracting `minimum` from the issue time. At
  // maximum - 30 the sum just fits.
  const std::vector<TimeCase> cases = {
      {TestPairing::now - 30, true}, {TestPairing::now - 31, false}, {TestPairing::now, true}, {maximum, true},
      {maximum - 30, true},          {minimum, false},               {minimum + 30, false},   {-1, false},
  };
  for (const auto& c : cases) {
    if (c.passes) {
      EXPECT_NO_THROW(profile.validate(c.at)) << c.at;
    } else {
      EXPECT_TOVEL_ERROR(profile.validate(c.at), TovelError::invalidSignature);
    }
  }

  // A decision issued later than the invitation is held to the same limit on its own.
  PairedSite site = pairing.approvedSite();
  // The decision is issued at now + 100 while the invitation keeps its earlier date. At now + 70
  // the decision lies 30 seconds ahead and passes; at now + 69 it lies 31 ahead and fails,
  // although the invitation is acceptable at both times.
  DeviceDecision later = pairing.decision(1, DeviceAuthorization::approved);
  later.issuedAt = TestPairing::now + 100;
  site.decision = pairing.sign(later);
  EXPECT_NO_THROW(TunnelProfile::make(site, pairing.shop.envelope(), attempt, std::nullopt, TestPairing::now + 70));
  EXPECT_TOVEL_ERROR(TunnelProfile::make(site, pairing.shop.envelope(), attempt, std::nullopt, TestPairing::now + 69),
                     TovelError::invalidSignature);

  // Documents dated before 1970 never pass.
  PairedSite negative = pairing.approvedSite();
  PairingInvitation early = pairing.invitation();
  // One second before 1970. The invitation is signed again after the change, so its signature
  // holds and the date alone causes the refusal.
  early.issuedAt = -1;
  negative.invitation = pairing.sign(early);
  EXPECT_TOVEL_ERROR(TunnelProfile::make(negative, pairing.shop.envelope(), attempt, std::nullopt, TestPairing::now),
                     TovelError::invalidSignature);
}

TEST(TunnelProfile, JsonFormLeavesOutAnAbsentLanIndexAndReadsBack) {
  const TestPairing pairing;
  const TunnelProfile withoutLan = profileAt(pairing);
  const json encoded = withoutLan.toJson();
  // An absent index is left out and not written as null. This matters beyond the JSON itself,
  // because the binding is a digest of this text.
  EXPECT_FALSE(encoded.contains("lanInterfaceIndex"));
  EXPECT_EQ(encoded.at("attempt"), attempt.upperText());
  EXPECT_EQ(encoded.at("site"), pairing.approvedSite().toJson());
  EXPECT_EQ(encoded.at("bootstrap"), pairing.shop.envelope().toJson());

  const TunnelProfile withLan = profileAt(pairing, 7);
  EXPECT_EQ(withLan.toJson().at("lanInterfaceIndex"), 7);
  // The round trip goes through encoded text and not just through the JSON value, so the writer
  // and the parser are covered too.
  const TunnelProfile decoded = TunnelProfile::fromJson(parseJson(encodeJson(withLan.toJson())));
  EXPECT_EQ(decoded.site(), withLan.site());
  EXPECT_EQ(decoded.bootstrap(), withLan.bootstrap());
  EXPECT_EQ(decoded.attempt(), attempt);
  EXPECT_EQ(decoded.lanInterfaceIndex(), 7u);
  EXPECT_NO_THROW(decoded.validate(TestPairing::now));
}

TEST(TunnelProfile, ReadingChecksTypesOnlyAndTheIndexRange) {
  const TestPairing pairing;
  const json good = profileAt(pairing).toJson();

  // Validation is the holder's job, not the reader's.
  json unapproved = good;
  unapproved["site"]["authorization"] = "revoked";
  const TunnelProfile read = TunnelProfile::fromJson(unapproved);
  EXPECT_TOVEL_ERROR(read.validate(TestPairing::now), TovelError::notApproved);

  // The reader accepts the whole unsigned 32-bit range, so 4294967295 can be read although
  // validation refuses it. An explicit null reads the same as a missing key.
  json largest = good;
  largest["lanInterfaceIndex"] = 4294967295u;
  EXPECT_EQ(TunnelProfile::fromJson(largest).lanInterfaceIndex(), 4294967295u);
  json nullIndex = good;
  nullIndex["lanInterfaceIndex"] = nullptr;
  EXPECT_EQ(TunnelProfile::fromJson(nullIndex).lanInterfaceIndex(), std::nullopt);

  // None of these may be converted silently: -1 must not wrap to 4294967295, 4294967296 (2^32)
  // must not wrap to 0, "1" is not parsed as a number and 1.5 is not cut down to 1.
  const std::vector<std::pair<const char*, json>> broken = {
      {"negative index", -1},
      {"index past 32 bits", 4294967296},
      {"index as text", "1"},
      {"fractional index", 1.5},
  };
  for (const auto& [name, index] : broken) {
    json bad = good;
    bad["lanInterfaceIndex"] = index;
    EXPECT_THROW(TunnelProfile::fromJson(bad), DecodingError) << name;
  }
  // Each round removes one key from a fresh copy of the good form. Unlike the LAN index, these
  // three have no absent state.
  for (const char* key : {"site", "bootstrap", "attempt"}) {
    json missing = good;
    missing.erase(key);
    EXPECT_THROW(TunnelProfile::fromJson(missing), DecodingError) << key;
  }
  json badAttempt = good;
  badAttempt["attempt"] = "not-a-uuid";
  EXPECT_THROW(TunnelProfile::fromJson(badAttempt), DecodingError);
}

TEST(TunnelProfile, BindingIsTheDigestOfTheCanonicalJson) {
  const TestPairing pairing;
  const TunnelProfile profile = profileAt(pairing, 3);
  const std::string canonical = encodeJson(profile.toJson());
  // The digest is computed here independently, over the exact bytes of the encoded JSON. A change
  // to key order, escaping or letter case in the writer would therefore change the binding of the
  // same profile.
  EXPECT_EQ(profile.binding(), halcyra::sha256LowerHex(halcyra::asBytes(canonical)));
  // Profiles made separately from equal inputs must agree. The digest's 32 bytes give 64 hex
  // digits, and the LAN index is part of what is hashed: 3, 4 and no index give three different
  // bindings.
  EXPECT_EQ(profile.binding(), profileAt(pairing, 3).binding());
  EXPECT_EQ(profile.binding().size(), 64u);
  EXPECT_NE(profile.binding(), profileAt(pairing, 4).binding());
  EXPECT_NE(profile.binding(), profileAt(pairing).binding());
  // The origin's "/" is written escaped, the attempt upper case.
  EXPECT_NE(canonical.find(R"("httpsOrigin":"https:\/\/shop.halcyra.test")"), std::string::npos);
  EXPECT_NE(canonical.find(attempt.upperText()), std::string::npos);
}

// Lower-case UUIDs, keys out of order, "/" unescaped and indentation: what another
// writer could hand over for the same profile.
std::string looselyWritten(const json& value) {
  if (value.is_object()) {
    std::vector<std::string> members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Inserting at the front reverses the sorted order in which nlohmann::json walks its keys:
      // {"a":1,"b":2} comes out with "b" first.
      members.insert(members.begin(), json(it.key()).dump() + " : " + looselyWritten(it.value()));
    }
    std::string out = "{\n  ";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ",\n  " : "") + members[i];
    return out + "\n}";
  }
  if (value.is_array()) {
    std::string out = "[ ";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + looselyWritten(value[i]);
    return out + " ]";
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // A string that parses as a UUID is written in lower case; other strings go to dump() as they
    // are, which leaves "/" unescaped. Signed payloads and keys therefore keep their text, and the
    // signatures still hold after reading.
    if (const auto uuid = halcyra::Uuid::parse(text)) return json(uuid->lowerText()).dump();
  }
  return value.dump();
}

TEST(TunnelProfile, ALooselyWrittenProfileHasTheBindingOfItsCanonicalForm) {
  const TestPairing pairing;
  const TunnelProfile profile = profileAt(pairing, 2);
  const std::string loose = looselyWritten(profile.toJson());
  // These assertions prove that the loose text really differs in letter case, escaping and
  // spacing, and that hashing it directly gives another digest. Without them the test could end up
  // comparing the canonical form with itself.
  ASSERT_NE(loose.find(attempt.lowerText()), std::string::npos);
  ASSERT_EQ(loose.find(attempt.upperText()), std::string::npos);
  ASSERT_NE(loose.find("https://shop.halcyra.test"), std::string::npos);
  ASSERT_NE(loose.find(" : "), std::string::npos);
  ASSERT_NE(halcyra::sha256LowerHex(halcyra::asBytes(loose)), profile.binding());

  // The binding must come from writing the decoded profile again and not from the text as
  // received. That is what lets two writers with different formatting arrive at the same value.
  const TunnelProfile decoded = TunnelProfile::fromJson(parseJson(loose));
  EXPECT_EQ(encodeJson(decoded.toJson()), encodeJson(profile.toJson()));
  EXPECT_EQ(decoded.binding(), profile.binding());
  EXPECT_NO_THROW(decoded.validate(TestPairing::now));
}

TEST(TunnelProfile, DescribesItselfWithoutKeysOrDocuments) {
  const TestPairing pairing;
  std::ostringstream out;
  out << profileAt(pairing, 2);
  EXPECT_EQ(out.str().find(pairing.devicePublicKey.base64()), std::string::npos);
  EXPECT_EQ(out.str().find(pairing.shop.signer.publicKey().base64()), std::string::npos);
  // Requiring the placeholder keeps the two searches above from passing merely because nothing was
  // printed.
  EXPECT_NE(out.str().find("<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace tovel
