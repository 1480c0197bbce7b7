#include "TovelCore/Foundation/ConfigurationRules.h"

#include <limits>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"

namespace tovel {
namespace {

std::string label(std::size_t length) { return std::string(length, 'a'); }

TEST(HostNameRule, AcceptsLowerCaseMultiLabelNames) {
  const std::string accepted[] = {
      "shop.example", "a.b", "shop-1.example.com", "xn--bcher-kva.example", "1shop.example", "a1.2b",
      label(63) + ".example",
      // 253 characters in four labels.
      label(63) + "." + label(63) + "." + label(63) + "." + label(61),
  };
  for (const auto& host : accepted) EXPECT_TRUE(ConfigurationRules::isValidHostName(host)) << host;
}

TEST(HostNameRule, RefusesEveryOtherName) {
  const std::string refused[] = {
      "Shop.example", "shop.Example", "SHOP.EXAMPLE", "localhost", "shop.localhost", "printer.local",
      "shop.example.", "shop..example", ".shop.example", "-shop.example", "shop-.example", "shop.-example",
      "shop.example-", "shopexample", "", ".", "10.0.0.1", "1.2.3", "999.999", "shop_1.example",
      "shop .example", "sh\xc3\xb6p.example", "shop.example\n", std::string("shop.example\0", 13),
      label(64) + ".example",
      // 254 characters.
      label(63) + "." + label(63) + "." + label(63) + "." + label(62),
  };
  for (const auto& host : refused) EXPECT_FALSE(ConfigurationRules::isValidHostName(host)) << host;
}

TEST(EndpointRule, PortsAndHosts) {
  const struct {
    std::string host;
    std::int64_t port;
  } accepted[] = {
      {"198.51.100.7", 51820}, {"10.0.0.1", 1}, {"shop.example", 65535}, {"2001:db8::1", 51820}, {"fd00::1", 443},
  };
  for (const auto& c : accepted) {
    EXPECT_NO_THROW(ConfigurationRules::validateEndpoint(c.host, c.port)) << c.host << " " << c.port;
  }

  const struct {
    std::string host;
    std::int64_t port;
  } refused[] = {
      {"198.51.100.7", 0},
      {"198.51.100.7", 65536},
      {"198.51.100.7", -1},
      {"198.51.100.7", std::numeric_limits<std::int64_t>::max()},
      {"198.51.100.7", std::numeric_limits<std::int64_t>::min()},
      {"[2001:db8::1]", 51820},
      {"127.0.0.1", 51820},
      {"::1", 51820},
      {"0.0.0.0", 51820},
      {"224.0.0.1", 51820},
      {"fe80::1", 51820},
      {"::ffff:198.51.100.7", 51820},
      {"localhost", 51820},
      {"Shop.example", 51820},
      {"", 51820},
      {std::string("198.51.100.7\0x", 14), 51820},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    EXPECT_TOVEL_ERROR(ConfigurationRules::validateEndpoint(c.host, c.port), TovelError::invalidConfiguration);
  }
}

TEST(HTTPSOriginRule, AcceptsOnlyTheExactOriginShape) {
  const OriginURL accepted[] = {
      {"https://shop.example", "shop.example", std::nullopt},
      {"https://shop.example:443", "shop.example", 443},
      {"https://shop.example:3443", "shop.example", 3443},
      {"https://10.1.2.3", "10.1.2.3", std::nullopt},
      {"https://192.168.0.1:443", "192.168.0.1", 443},
      {"https://[fd00::1]", "[fd00::1]", std::nullopt},
      {"https://[fd00::1]:443", "[fd00::1]", 443},
      {"https://[fd12:3456::7]:3443", "[fd12:3456::7]", 3443},
  };
  for (const auto& expected : accepted) {
    EXPECT_EQ(ConfigurationRules::validateHTTPSOrigin(expected.absoluteString), expected) << expected.absoluteString;
  }
}

TEST(HTTPSOriginRule, RefusesEverythingElse) {
  const std::string refused[] = {
      "http://shop.example",
      "HTTPS://shop.example",
      "https:/shop.example",
      "https://",
      "https://shop.example/",
      "https://shop.example/path",
      "https://shop.example:8443",
      "https://shop.example:80",
      "https://shop.example:",
      "https://shop.example:0443",
      "https://shop.example:443:443",
      "https://user@shop.example",
      "https://user:secret@shop.example",
      "https://@shop.example",
      "https://shop.example?",
      "https://shop.example?a=1",
      "https://shop.example#",
      "https://shop.example#top",
      "https://shop.example:443/",
      "https://Shop.example",
      "https://shop%2eexample",
      "https://shop.example\\",
      "https://localhost",
      "https://shop.local",
      "https://8.8.8.8",
      "https://100.64.0.1",
      "https://127.0.0.1",
      "https://10.0.0.01",
      "https://[2001:db8::1]",
      "https://[fe80::1]",
      "https://[10.0.0.1]",
      "https://[fd00::1%25en0]",
      "https://[fd00::1",
      "https://fd00::1]",
      "https://fd00::1",
      "https://[]",
      "https://[shop.example]",
      " https://shop.example",
      "https://shop.example ",
      "https://shop.example\n",
      std::string("https://10.0.0.1\0", 17),
      std::string("https://[fd00::1\0]", 18),
  };
  for (const auto& origin : refused) {
    SCOPED_TRACE(origin);
    EXPECT_TOVEL_ERROR(ConfigurationRules::validateHTTPSOrigin(origin), TovelError::invalidConfiguration);
  }
}

TEST(ControlCharacterTest, FindsScalarsOfCategoriesCcAndCf) {
  for (const char* text : {"", "Corner Shop", "caf\xc3\xa9", "\xc2\xa0", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"}) {
    EXPECT_FALSE(ConfigurationRules::containsControlCharacters(text)) << text;
  }
  const std::string found[] = {
      std::string("a\0b", 3), "\t", "\n", "\x1f", "\x7f",
      "\xc2\x85",          // NEXT LINE, Cc
      "\xc2\x9f",          // C1 control
      "\xc2\xad",          // soft hyphen, Cf
      "\xe2\x80\x8d",      // zero-width joiner, Cf
      "\xe2\x80\x8e",      // left-to-right mark, Cf
      "\xef\xbb\xbf",      // byte order mark, Cf
      "\xf3\xa0\x80\x81",  // language tag, Cf
      "ok\xff",            // not UTF-8
      "\xc0\x80",          // overlong NUL
  };
  for (const auto& text : found) EXPECT_TRUE(ConfigurationRules::containsControlCharacters(text)) << text;
}

}  // namespace
}  // namespace tovel
