#include "TovelCore/Documents/SiteConfiguration.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestShop.h"
#include "TovelCore/testing/TestTexts.h"

namespace tovel {
namespace {

using testsupport::accentedLetters;
using testsupport::keyFilledWith;
using testsupport::TestShop;

struct ConfigurationCase {
  const char* name;
  std::function<void(SiteConfiguration&)> change;
  std::optional<TovelErrorCode> error;  // none: the configuration passes
};

void checkConfigurationCases(const std::vector<ConfigurationCase>& cases) {
  const TestShop shop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = shop.configuration();
    c.change(configuration);
    if (c.error) {
      EXPECT_TOVEL_ERROR(configuration.validate(), *c.error);
    } else {
      EXPECT_NO_THROW(configuration.validate());
    }
  }
}

void setIPv6(SiteConfiguration& c, const std::string& destination, const std::string& client) {
  c.destination = destination;
  c.clientAddress = client;
  c.allowedRoutes = {destination + "/128"};
}

TEST(SiteConfiguration, TheSampleShopIsValidAndMakeKeepsItsFields) {
  const TestShop shop;
  EXPECT_NO_THROW(shop.configuration().validate());
  EXPECT_EQ(SiteConfiguration::make(shop.configuration()), shop.configuration());
  auto broken = shop.configuration();
  broken.endpointPort = 0;
  EXPECT_TOVEL_ERROR(SiteConfiguration::make(broken), TovelError::invalidConfiguration);
}

TEST(SiteConfiguration, VersionIsCheckedBeforeEverythingElse) {
  checkConfigurationCases({
      {"version 2 with every other field wrong too",
       [](SiteConfiguration& c) {
         c.version = 2;
         c.name = "";
         c.endpointPort = 0;
         c.destination = "nonsense";
         c.allowedRoutes.clear();
         c.httpsOrigin = "http://x";
       },
       TovelError::unsupportedVersion},
      {"version 0", [](SiteConfiguration& c) { c.version = 0; }, TovelError::unsupportedVersion},
  });
}

TEST(SiteConfiguration, NameRule) {
  checkConfigurationCases({
      {"80 characters after leading blanks", [](SiteConfiguration& c) { c.name = "  " + std::string(78, 'n'); },
       std::nullopt},
      {"80 characters of several bytes each", [](SiteConfiguration& c) { c.name = accentedLetters(80); }, std::nullopt},
      {"81 characters", [](SiteConfiguration& c) { c.name = accentedLetters(81); }, TovelError::invalidConfiguration},
      {"blanks only", [](SiteConfiguration& c) { c.name = " \t\n "; }, TovelError::invalidConfiguration},
      {"empty", [](SiteConfiguration& c) { c.name = ""; }, TovelError::invalidConfiguration},
      {"a tab inside", [](SiteConfiguration& c) { c.name = "Corner\tShop"; }, TovelError::invalidConfiguration},
      {"a zero-width joiner", [](SiteConfiguration& c) { c.name = "Corner\u200dShop"; },
       TovelError::invalidConfiguration},
  });
}

TEST(SiteConfiguration, EndpointAndAddressRules) {
  checkConfigurationCases({
      {"public endpoint address", [](SiteConfiguration& c) { c.endpointHost = "198.51.100.7"; }, std::nullopt},
      {"endpoint port 0", [](SiteConfiguration& c) { c.endpointPort = 0; }, TovelError::invalidConfiguration},
      {"endpoint port 65536", [](SiteConfiguration& c) { c.endpointPort = 65536; }, TovelError::invalidConfiguration},
      {"loopback endpoint", [](SiteConfiguration& c) { c.endpointHost = "127.0.0.1"; },
       TovelError::invalidConfiguration},
      {"endpoint equal to the destination", [](SiteConfiguration& c) { c.endpointHost = "10.20.0.1"; },
       TovelError::invalidConfiguration},
      {"destination not an address", [](SiteConfiguration& c) { c.destination = "shop.halcyra.test"; },
       TovelError::invalidConfiguration},
      {"client not an address", [](SiteConfiguration& c) { c.clientAddress = "10.20.0.2/32"; },
       TovelError::invalidConfiguration},
      {"public destination",
       [](SiteConfiguration& c) {
         c.destination = "198.51.100.9";
         c.allowedRoutes = {"198.51.100.9/32"};
       },
       TovelError::invalidConfiguration},
      {"public client", [](SiteConfiguration& c) { c.clientAddress = "100.64.0.2"; },
       TovelError::invalidConfiguration},
      {"destination equal to client", [](SiteConfiguration& c) { c.clientAddress = "10.20.0.1"; },
       TovelError::invalidConfiguration},
      {"different families",
       [](SiteConfiguration& c) {
         c.destination = "fd00::1";
         c.allowedRoutes = {"fd00::1/128"};
       },
       TovelError::invalidConfiguration},
      {"both IPv6", [](SiteConfiguration& c) { setIPv6(c, "fd00::1", "fd00::2"); }, std::nullopt},
      {"IPv6 client equal to destination in another text",
       [](SiteConfiguration& c) { setIPv6(c, "fd00::1", "fd00:0::0001"); }, TovelError::invalidConfiguration},
  });
}

TEST(SiteConfiguration, TheOneRouteIsTheDestinationAsWritten) {
  checkConfigurationCases({
      {"a /24 route", [](SiteConfiguration& c) { c.allowedRoutes = {"10.20.0.0/24"}; },
       TovelError::invalidConfiguration},
      {"two routes", [](SiteConfiguration& c) { c.allowedRoutes = {"10.20.0.1/32", "10.20.0.2/32"}; },
       TovelError::invalidConfiguration},
      {"no route", [](SiteConfiguration& c) { c.allowedRoutes.clear(); }, TovelError::invalidConfiguration},
      {"IPv6 route written in another text",
       [](SiteConfiguration& c) {
         setIPv6(c, "fd00::1", "fd00::2");
         c.allowedRoutes = {"fd00:0::1/128"};
       },
       TovelError::invalidConfiguration},
      {"IPv6 destination with a /32 route",
       [](SiteConfiguration& c) {
         setIPv6(c, "fd00::1", "fd00::2");
         c.allowedRoutes = {"fd00::1/32"};
       },
       TovelError::invalidConfiguration},
  });
}

TEST(SiteConfiguration, AnOriginLiteralMustBeTheDestination) {
  checkConfigurationCases({
      {"origin host is the destination literal", [](SiteConfiguration& c) { c.httpsOrigin = "https://10.20.0.1"; },
       std::nullopt},
      {"origin host is the destination literal with a port",
       [](SiteConfiguration& c) { c.httpsOrigin = "https://10.20.0.1:3443"; }, std::nullopt},
      {"origin host is another private literal", [](SiteConfiguration& c) { c.httpsOrigin = "https://10.20.0.9"; },
       TovelError::invalidConfiguration},
      {"bracketed IPv6 origin equal to the destination bytes",
       [](SiteConfiguration& c) {
         setIPv6(c, "fd00::1", "fd00::2");
         c.httpsOrigin = "https://[fd00:0::1]";
       },
       std::nullopt},
      {"bracketed IPv6 origin of another address",
       [](SiteConfiguration& c) {
         setIPv6(c, "fd00::1", "fd00::2");
         c.httpsOrigin = "https://[fd00::2]";
       },
       TovelError::invalidConfiguration},
      {"origin with a trailing slash", [](SiteConfiguration& c) { c.httpsOrigin = "https://shop.halcyra.test/"; },
       TovelError::invalidConfiguration},
      {"origin over http", [](SiteConfiguration& c) { c.httpsOrigin = "http://shop.halcyra.test"; },
       TovelError::invalidConfiguration},
  });
}

TEST(SiteConfiguration, JsonFormRoundTripsAndReadingDoesNotValidate) {
  const TestShop shop;
  const auto configuration = shop.configuration();
  const auto json = configuration.toJson();
  EXPECT_EQ(json.size(), 10u);
  EXPECT_EQ(json["siteID"], "51515151-5151-5151-5151-515151515151");
  EXPECT_EQ(json["allowedRoutes"], nlohmann::json::array({"10.20.0.1/32"}));
  EXPECT_EQ(SiteConfiguration::fromJson(json), configuration);

  auto broken = json;
  broken["version"] = 9;
  broken["allowedRoutes"] = nlohmann::json::array();
  broken["extra"] = "ignored";
  EXPECT_EQ(SiteConfiguration::fromJson(broken).version, 9);

  auto badKey = json;
  badKey["hostPublicKey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_TOVEL_ERROR(SiteConfiguration::fromJson(badKey), TovelError::invalidKey);
  auto badRoute = json;
  badRoute["allowedRoutes"] = {"10.20.0.1/32", 7};
  EXPECT_THROW(SiteConfiguration::fromJson(badRoute), DecodingError);
  auto noOrigin = json;
  noOrigin.erase("httpsOrigin");
  EXPECT_THROW(SiteConfiguration::fromJson(noOrigin), DecodingError);
}

TEST(SiteConfiguration, EqualityComparesTheRouteListInOrder) {
  const TestShop shop;
  auto a = shop.configuration();
  auto b = a;
  a.allowedRoutes = {"x", "y"};
  b.allowedRoutes = {"y", "x"};
  EXPECT_NE(a, b);
  b.allowedRoutes = {"x", "y"};
  EXPECT_EQ(a, b);
  b.hostPublicKey = keyFilledWith(0x99);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovel
