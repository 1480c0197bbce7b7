#include "TovelCore/Setup/ShopBootstrap.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestShop.h"
#include "TovelCore/testing/TestTexts.h"
#include "common/Bytes.h"
#include "common/Digest.h"

namespace tovel {
namespace {

using testsupport::accentedLetters;
using testsupport::TestShop;

void setIssuer(ShopBootstrap& b, const halcyra::Bytes& issuer) {
  b.issuerCA = issuer;
  b.issuerSHA256 = halcyra::sha256LowerHex(issuer);
}

// PEM-looking text padded to exactly `size` bytes.
halcyra::Bytes issuerOfSize(std::size_t size) {
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "\n-----END CERTIFICATE-----\n";
  pem += std::string(size - pem.size() - end.size(), 'A') + end;
  return halcyra::toBytes(pem);
}

struct BootstrapCase {
  const char* name;
  std::function<void(ShopBootstrap&)> change;
  bool accepted;
};

void checkBootstrapCases(const std::vector<BootstrapCase>& cases) {
  const TestShop shop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bootstrap = shop.bootstrap();
    c.change(bootstrap);
    if (c.accepted) {
      EXPECT_NO_THROW(bootstrap.validate());
    } else {
      EXPECT_TOVEL_ERROR(bootstrap.validate(), TovelError::invalidConfiguration);
    }
  }
}

TEST(ShopBootstrap, VersionAndName) {
  checkBootstrapCases({
      {"the sample setup", [](ShopBootstrap&) {}, true},
      {"version 1", [](ShopBootstrap& b) { b.version = 1; }, false},
      {"version 3", [](ShopBootstrap& b) { b.version = 3; }, false},
      {"80 characters", [](ShopBootstrap& b) { b.name = accentedLetters(80); }, true},
      {"81 characters", [](ShopBootstrap& b) { b.name = accentedLetters(81); }, false},
      {"spaces only", [](ShopBootstrap& b) { b.name = "    "; }, false},
      {"a line break", [](ShopBootstrap& b) { b.name = "Corner\nShop"; }, false},
  });
}

TEST(ShopBootstrap, IssuerTextAndItsDigest) {
  checkBootstrapCases({
      {"empty issuer with the digest of empty input", [](ShopBootstrap& b) { setIssuer(b, {}); }, true},
      {"empty issuer with an empty digest",
       [](ShopBootstrap& b) {
         b.issuerCA.clear();
         b.issuerSHA256 = "";
       },
       false},
      {"empty issuer with the digest in upper case",
       [](ShopBootstrap& b) {
         setIssuer(b, {});
         for (char& c : b.issuerSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"issuer digest of other text",
       [](ShopBootstrap& b) { b.issuerSHA256 = halcyra::sha256LowerHex(halcyra::asBytes("other")); }, false},
      {"8192 issuer bytes", [](ShopBootstrap& b) { setIssuer(b, issuerOfSize(8192)); }, true},
      {"8193 issuer bytes", [](ShopBootstrap& b) { setIssuer(b, issuerOfSize(8193)); }, false},
      {"issuer text that is not PEM", [](ShopBootstrap& b) { setIssuer(b, halcyra::toBytes("just text")); }, false},
      {"issuer text holding a private key",
       [](ShopBootstrap& b) {
         setIssuer(b, halcyra::toBytes("-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n"));
       },
       false},
      {"issuer bytes that are not UTF-8",
       [](ShopBootstrap& b) { setIssuer(b, halcyra::toBytes("-----BEGIN CERTIFICATE-----\n\xff\xfe")); }, false},
      {"issuer bytes holding an encoded surrogate",
       [](ShopBootstrap& b) { setIssuer(b, halcyra::toBytes("-----BEGIN CERTIFICATE-----\xed\xa0\x80")); }, false},
  });
}

TEST(ShopBootstrap, LeafDigest) {
  checkBootstrapCases({
      {"63 digits", [](ShopBootstrap& b) { b.leafSHA256.pop_back(); }, false},
      {"65 digits", [](ShopBootstrap& b) { b.leafSHA256 += "0"; }, false},
      {"an upper-case digit", [](ShopBootstrap& b) { b.leafSHA256 = "A" + b.leafSHA256.substr(1); }, false},
      {"64 digits of zero", [](ShopBootstrap& b) { b.leafSHA256 = std::string(64, '0'); }, true},
  });
}

TEST(ShopBootstrap, OriginAndDestination) {
  checkBootstrapCases({
      {"origin on port 3443", [](ShopBootstrap& b) { b.httpsOrigin = "https://shop.halcyra.test:3443"; }, true},
      {"origin on port 8443", [](ShopBootstrap& b) { b.httpsOrigin = "https://shop.halcyra.test:8443"; }, false},
      {"origin with a path", [](ShopBootstrap& b) { b.httpsOrigin = "https://shop.halcyra.test/console"; }, false},
      {"origin literal equal to the destination", [](ShopBootstrap& b) { b.httpsOrigin = "https://10.20.0.1"; },
       true},
      {"origin literal of another address", [](ShopBootstrap& b) { b.httpsOrigin = "https://10.20.0.7"; }, false},
      {"public destination", [](ShopBootstrap& b) { b.destination = "198.51.100.9"; }, false},
      {"destination that is a name", [](ShopBootstrap& b) { b.destination = "shop.halcyra.test"; }, false},
      {"IPv6 origin and destination in two texts",
       [](ShopBootstrap& b) {
         b.destination = "fd00::1";
         b.httpsOrigin = "https://[fd00:0:0::1]";
       },
       true},
  });
}

TEST(ShopBootstrap, CoordinationOrigin) {
  const auto with = [](std::optional<std::string> origin) {
    return [origin](ShopBootstrap& b) { b.coordinationOrigin = origin; };
  };
  checkBootstrapCases({
      {"absent", with(std::nullopt), true},
      {"scheme and host alone", with("https://coordination.halcyra.test"), true},
      {"another port", with("https://coordination.halcyra.test:8443"), true},
      {"a host in capitals", with("https://Coordination.Halcyra.test"), true},
      {"a single-label host", with("https://coordination"), true},
      {"a bracketed IPv6 host", with("https://[2001:db8::1]:443"), true},
      {"a trailing slash", with("https://coordination.halcyra.test/"), false},
      {"a path", with("https://coordination.halcyra.test/v3"), false},
      {"the scheme in capitals", with("HTTPS://coordination.halcyra.test"), false},
      {"plain http", with("http://coordination.halcyra.test"), false},
      {"a query", with("https://coordination.halcyra.test?x=1"), false},
      {"an empty query", with("https://coordination.halcyra.test?"), false},
      {"a fragment", with("https://coordination.halcyra.test#top"), false},
      {"a user", with("https://user@coordination.halcyra.test"), false},
      {"a user and password", with("https://user:pw@coordination.halcyra.test"), false},
      {"no host", with("https://"), false},
      {"an empty port", with("https://coordination.halcyra.test:"), false},
      {"a port that is not a number", with("https://coordination.halcyra.test:https"), false},
      {"a percent escape", with("https://coordin%61tion.halcyra.test"), false},
      {"a space", with("https://coordination .halcyra.test"), false},
      {"an unclosed bracket", with("https://[2001:db8::1"), false},
      {"digits straight after the bracket", with("https://[2001:db8::1]443"), false},
      {"IPv4 in brackets", with("https://[10.0.0.1]"), false},
      {"the HTTPS origin's host", with("https://shop.halcyra.test"), false},
      {"the HTTPS origin's host on another port", with("https://shop.halcyra.test:8443"), false},
      {"empty", with(""), false},
  });
}

TEST(ShopBootstrap, JsonFormLeavesOutAnAbsentCoordinationOrigin) {
  const TestShop shop;
  auto bootstrap = shop.bootstrap();
  const auto json = bootstrap.toJson();
  EXPECT_EQ(json.size(), 10u);
  EXPECT_EQ(ShopBootstrap::fromJson(json), bootstrap);

  bootstrap.coordinationOrigin.reset();
  const auto without = bootstrap.toJson();
  EXPECT_FALSE(without.contains("coordinationOrigin"));
  EXPECT_EQ(ShopBootstrap::fromJson(without), bootstrap);
  auto withNull = without;
  withNull["coordinationOrigin"] = nullptr;
  EXPECT_EQ(ShopBootstrap::fromJson(withNull), bootstrap);

  auto badIssuer = json;
  badIssuer["issuerCA"] = "not base64!";
  EXPECT_THROW(ShopBootstrap::fromJson(badIssuer), DecodingError);
  auto noLeaf = json;
  noLeaf.erase("leafSHA256");
  EXPECT_THROW(ShopBootstrap::fromJson(noLeaf), DecodingError);
}

}  // namespace
}  // namespace tovel
