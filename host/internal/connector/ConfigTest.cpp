/*
 * Exercises the configuration rules by starting from one valid configuration and changing it a
 * case at a time. The tables of accepted and refused variants share the same shape, and each case
 * gets a fresh copy, so no change carries over to the next. Further tests cover the service port,
 * host names, the filling in from a setup, and the decoding of host keys. A new rule in Validate
 * needs valid() to satisfy it first, or the accepted cases fail together.
 */
#include "host/internal/connector/Config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "common/Digest.h"

namespace engine::connector {
namespace {

// Validate only measures and hashes the bundle and never parses it, so this text need not be a
// real certificate.
const halcyra::Bytes caBundle = halcyra::toBytes("-----BEGIN CERTIFICATE-----\n...\n");

// The baseline for both tables. The site identifier mixes upper and lower case on purpose of the
// rule that either is accepted, and the endpoint stays the template's placeholder, which passes
// the endpoint check as a dotted name with port 1.
Config valid() {
  Config config = templateConfig();
  config.siteID = "0D4C2B1A-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  config.name = "Harbour Street";
  config.destination = "10.20.0.1";
  config.httpsOrigin = "https://shop.example";
  config.coordinationOrigin = "https://coordination.example";
  config.caSHA256 = halcyra::sha256LowerHex(caBundle);
  return config;
}

using ConfigChange = std::function<void(Config&)>;
// The text in why is printed when a case fails, since the loops give no other hint of which entry
// was running.
struct ConfigCase {
  const char* why;
  ConfigChange change;
};

// Covers the optional fields left empty and the outermost values still allowed, such as a name of
// 80 bytes and listen ports 1024 and 65535. The refusing table holds their neighbours: 81, 1023
// and 65536.
TEST(Config, AcceptsEveryAllowedVariant) {
  const ConfigCase cases[] = {
      {"as built", [](auto&) {}},
      {"origin that spells out port 443", [](auto& c) { c.httpsOrigin = "https://shop.example:443"; }},
      {"origin on port 3443", [](auto& c) { c.httpsOrigin = "https://shop.example:3443"; }},
      {"origin on the destination's IPv4 address", [](auto& c) { c.httpsOrigin = "https://10.20.0.1"; }},
      {"origin on the destination's IPv6 address", [](auto& c) {
         // Both fields have to change together, because Origin compares an address host with
         // destination. The brackets belong to the URL only, so the parsed host must come out as
         // "fd00:20::1" to match.
         c.destination = "fd00:20::1";
         c.httpsOrigin = "https://[fd00:20::1]:3443";
       }},
      {"no coordination origin", [](auto& c) { c.coordinationOrigin.clear(); }},
      {"coordination origin with a port", [](auto& c) { c.coordinationOrigin = "https://coordination.example:8443"; }},
      {"name of 80 bytes", [](auto& c) { c.name = std::string(80, 'n'); }},
      {"no endpoint", [](auto& c) { c.endpoint.clear(); }},
      {"endpoint on an address", [](auto& c) { c.endpoint = "203.0.113.9:51820"; }},
      {"endpoint on an IPv6 address", [](auto& c) { c.endpoint = "[2001:db8::9]:65535"; }},
      {"listen port 1024", [](auto& c) { c.listenPort = 1024; }},
      {"listen port 65535", [](auto& c) { c.listenPort = 65535; }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that a changed field does not leak into the next one.
    auto config = valid();
    c.change(config);
    EXPECT_TRUE(config.Validate(caBundle).ok()) << c.why;
  }
}

// Each entry starts from a configuration that passes, so the refusal comes from its own change.
// Some inputs are shaped to get past simpler checks: the identifier without hyphens is padded to
// 36 characters, so its length alone does not give it away, and the port "+80" is one that stoi
// would have read as 80.
TEST(Config, RefusesEveryBrokenRule) {
  const ConfigCase cases[] = {
      {"version 2", [](auto& c) { c.version = 2; }},
      {"site identifier without hyphens", [](auto& c) { c.siteID = "0d4c2b1a9e8f4a7b8c6d5e4f3a2b1c0d0000"; }},
      {"site identifier too short", [](auto& c) { c.siteID.pop_back(); }},
      {"site identifier with a non-hex digit", [](auto& c) { c.siteID[0] = 'g'; }},
      {"empty name", [](auto& c) { c.name.clear(); }},
      {"name of 81 bytes", [](auto& c) { c.name = std::string(81, 'n'); }},
      {"name with a line feed", [](auto& c) { c.name = "Harbour\nStreet"; }},
      {"name with a carriage return", [](auto& c) { c.name = "Harbour\rStreet"; }},
      {"name with a NUL", [](auto& c) { c.name = std::string("Harbour\0", 8); }},
      {"listen port 1023", [](auto& c) { c.listenPort = 1023; }},
      {"listen port 65536", [](auto& c) { c.listenPort = 65536; }},
      {"another backend", [](auto& c) { c.backendKind = "linux-employee-v1"; }},
      {"public destination", [](auto& c) { c.destination = "8.8.8.8"; }},
      {"destination in IPv6 form", [](auto& c) { c.destination = "::ffff:10.20.0.1"; }},
      {"origin on port 8443", [](auto& c) { c.httpsOrigin = "https://shop.example:8443"; }},
      {"origin ending in a slash", [](auto& c) { c.httpsOrigin = "https://shop.example/"; }},
      {"origin on another address", [](auto& c) { c.httpsOrigin = "https://10.20.0.2"; }},
      {"origin in upper case", [](auto& c) { c.httpsOrigin = "https://Shop.example"; }},
      {"origin on a local name", [](auto& c) { c.httpsOrigin = "https://shop.local"; }},
      {"origin without a dot", [](auto& c) { c.httpsOrigin = "https://shop"; }},
      {"coordination origin on the shop's host", [](auto& c) { c.coordinationOrigin = "https://shop.example:8443"; }},
      {"coordination origin on the shop's host in capitals", [](auto& c) { c.coordinationOrigin = "https://SHOP.example"; }},
      {"coordination origin over http", [](auto& c) { c.coordinationOrigin = "http://coordination.example"; }},
      {"coordination origin with a path", [](auto& c) { c.coordinationOrigin = "https://coordination.example/v1"; }},
      {"digest of another bundle", [](auto& c) { c.caSHA256 = halcyra::sha256LowerHex(halcyra::toBytes("x")); }},
      {"digest in upper case", [](auto& c) {
         // The cast to unsigned char matters because toupper is undefined for negative values
         // other than EOF. Digits stay as they are; only the letters a to f change.
         for (auto& ch : c.caSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"endpoint without a port", [](auto& c) { c.endpoint = "wg.example"; }},
      {"endpoint on port 0", [](auto& c) { c.endpoint = "wg.example:0"; }},
      {"endpoint on port 65536", [](auto& c) { c.endpoint = "wg.example:65536"; }},
      {"endpoint with a signed port", [](auto& c) { c.endpoint = "wg.example:+80"; }},
      {"endpoint on loopback", [](auto& c) { c.endpoint = "127.0.0.1:51820"; }},
      {"endpoint on the unspecified address", [](auto& c) { c.endpoint = "[::]:51820"; }},
      {"endpoint on a multicast address", [](auto& c) { c.endpoint = "224.0.0.1:51820"; }},
      {"endpoint on a link-local address", [](auto& c) { c.endpoint = "[fe80::1]:51820"; }},
      {"endpoint with a zone", [](auto& c) { c.endpoint = "[fe80::1%eth0]:51820"; }},
      {"endpoint in IPv6 form of IPv4", [](auto& c) { c.endpoint = "[::ffff:203.0.113.9]:51820"; }},
      {"endpoint on localhost", [](auto& c) { c.endpoint = "localhost:51820"; }},
      {"endpoint with too many colons", [](auto& c) { c.endpoint = "2001:db8::9:51820"; }},
  };
  for (const auto& c : cases) {
    auto config = valid();
    c.change(config);
    const auto status = config.Validate(caBundle);
    // An assertion rather than an expectation, since the next line reads the error, which exists
    // only on failure. It also ends the test at the first case that is wrongly accepted.
    ASSERT_FALSE(status.ok()) << c.why;
    EXPECT_EQ(status.error(), common::errors::invalidConfiguration) << c.why;
  }
  // One byte more than the largest bundle of 32768; Validate looks at the size before it hashes
  // anything.
  EXPECT_FALSE(valid().Validate(halcyra::Bytes(32769, 'x')).ok());
}

// An origin without a port and one that spells out 443 must give the same answer, and only 3443
// changes it. Validate is not needed first, as ServicePort parses the origin itself.
TEST(Config, NamesItsServicePort) {
  auto config = valid();
  EXPECT_EQ(config.ServicePort(), 443);
  config.httpsOrigin = "https://shop.example:443";
  EXPECT_EQ(config.ServicePort(), 443);
  config.httpsOrigin = "https://shop.example:3443";
  EXPECT_EQ(config.ServicePort(), 3443);
  // The port is kept apart from the host, which is why host comparisons elsewhere can ignore it.
  EXPECT_EQ(config.Origin()->host, "shop.example");
}

TEST(HostName, FollowsTheDnsRules) {
  for (std::string_view good : {"shop.example", "a.b", "x-1.example", "0.example", "shop.invalid"}) {
    EXPECT_TRUE(validHostname(good)) << good;
  }
  // The longest label allowed is 63 characters; the second check below puts one more "a" in front
  // of the dot, making 64.
  const std::string label63(63, 'a');
  EXPECT_TRUE(validHostname(label63 + ".example"));
  EXPECT_FALSE(validHostname(label63 + "a.example"));
  std::string long253;
  while (long253.size() < 253) long253 += "a.";
  // Adding two characters at a time overshoots to 254, so the cut to 253 removes the final dot and
  // leaves single-letter labels ending in "a".
  long253.resize(253);
  if (long253.back() == '.') long253.back() = 'a';
  EXPECT_TRUE(validHostname(long253));
  // The extra letter only turns the last label into "aa", which is valid in itself, so the total
  // length of 254 is what refuses it.
  EXPECT_FALSE(validHostname(long253 + "a"));
  // Among these are empty labels at the start, middle and end, hyphens at either edge of a label,
  // and bytes outside a-z, 0-9 and the hyphen, including a UTF-8 letter that has not been
  // converted to its ASCII form.
  for (std::string_view bad : {"", "shop", "shop.example.", ".shop.example", "shop..example", "-shop.example",
                               "shop-.example", "Shop.example", "shop_1.example", "localhost", "a.localhost",
                               "printer.local", "shop.exam ple", "sh\xc3\xb6p.example"}) {
    EXPECT_FALSE(validHostname(bad)) << bad;
  }
}

TEST(Config, IsFilledInFromTheSetup) {
  // The values are positional and follow the field order of ShopSetup. The leading 2 must not
  // reach the configuration, whose version of 1 comes from the template.
  ShopSetup setup{2, "0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d", "Harbour Street",
                  "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", "https://shop.example:3443", "10.20.0.1", caBundle,
                  halcyra::sha256LowerHex(caBundle), std::string(64, 'a'), "https://coordination.example"};
  const auto site = publicSiteFromSetup(setup);
  EXPECT_EQ(site.config.version, 1);
  EXPECT_EQ(site.config.listenPort, 51820);
  EXPECT_EQ(site.config.backendKind, "mac-docker-employee-v1");
  EXPECT_TRUE(site.config.endpoint.ends_with(".invalid:1"));
  EXPECT_EQ(site.config.siteID, setup.siteID);
  EXPECT_EQ(site.config.name, setup.name);
  EXPECT_EQ(site.config.destination, setup.destination);
  EXPECT_EQ(site.config.httpsOrigin, setup.httpsOrigin);
  EXPECT_EQ(site.config.coordinationOrigin, setup.coordinationOrigin);
  EXPECT_EQ(site.config.caSHA256, setup.issuerSHA256);
  EXPECT_EQ(site.publicKey, setup.hostPublicKey);
  EXPECT_EQ(site.ca, caBundle);
  // Ties the pieces together: the copied digest must match the copied bundle, and the placeholder
  // endpoint must itself pass the rules.
  EXPECT_TRUE(site.config.Validate(site.ca).ok());
  EXPECT_EQ(site.config.ServicePort(), 3443);
}

TEST(KeyBytes, RefusesAnyButAValidKeyAsInvalidPeer) {
  EXPECT_TRUE(KeyBytes("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=").ok());
  EXPECT_EQ((*KeyBytes("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="))[0], 0x20);
  // Besides the first entry, these are the good key without its padding, the same key with a
  // changed ending, and empty text.
  for (std::string_view bad : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8",
                               "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj==", ""}) {
    const auto key = KeyBytes(bad);
    // Stops here on an accepted key, because key.error() below needs a failed result.
    ASSERT_FALSE(key.ok()) << bad;
    EXPECT_EQ(key.error(), common::errors::invalidPeer);
  }
}

}  // namespace
}  // namespace engine::connector
