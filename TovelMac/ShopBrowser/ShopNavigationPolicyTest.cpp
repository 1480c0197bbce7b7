#include "TovelMac/ShopBrowser/ShopNavigationPolicy.h"

#include <gtest/gtest.h>

namespace tovel {
namespace {

TEST(ShopNavigationPolicy, AllowsOnlyTheOriginsSchemeHostAndEffectivePortWithoutUserInfo) {
  struct Case {
    const char* origin;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://shop.halcyra.test", "https://shop.halcyra.test/", true},
      {"https://shop.halcyra.test", "https://shop.halcyra.test/console?tab=1#top", true},
      {"https://shop.halcyra.test", "https://shop.halcyra.test", true},
      // scheme: exact text
      {"https://shop.halcyra.test", "http://shop.halcyra.test/", false},
      {"https://shop.halcyra.test", "HTTPS://shop.halcyra.test/", false},
      {"https://shop.halcyra.test", "wss://shop.halcyra.test/", false},
      {"https://shop.halcyra.test", "about:blank", false},
      {"https://shop.halcyra.test", "data:text/html,hi", false},
      // host: exact text, not letter case, not a neighbour
      {"https://shop.halcyra.test", "https://Shop.Halcyra.test/", false},
      {"https://shop.halcyra.test", "https://other.halcyra.test/", false},
      {"https://shop.halcyra.test", "https://shop.halcyra.test.evil.example/", false},
      {"https://10.77.0.1", "https://10.77.0.1/", true},
      {"https://10.77.0.1", "https://10.77.0.2/", false},
      {"https://[fd00::1]", "https://[fd00::1]/x", true},
      {"https://[fd00::1]", "https://[fd00::2]/x", false},
      {"https://shop.halcyra.test", "https:/path-only", false},
      // port: none counts as 443 on either side
      {"https://shop.halcyra.test", "https://shop.halcyra.test:443/", true},
      {"https://shop.halcyra.test:443", "https://shop.halcyra.test/", true},
      {"https://shop.halcyra.test:3443", "https://shop.halcyra.test:3443/", true},
      {"https://shop.halcyra.test:3443", "https://shop.halcyra.test/", false},
      {"https://shop.halcyra.test", "https://shop.halcyra.test:3443/", false},
      {"https://shop.halcyra.test", "https://shop.halcyra.test:8443/", false},
      // user info of any kind
      {"https://shop.halcyra.test", "https://admin@shop.halcyra.test/", false},
      {"https://shop.halcyra.test", "https://admin:secret@shop.halcyra.test/", false},
      {"https://shop.halcyra.test", "https://:secret@shop.halcyra.test/", false},
      // what does not split at all
      {"https://shop.halcyra.test", "https://shop.halcyra.test:99999/", false},
      {"https://shop.halcyra.test", "https://[fd00::1/", false},
      {"https://shop.halcyra.test", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShopNavigationPolicy(c.origin).isAllowed(c.url), c.allowed) << c.origin << " vs " << c.url;
  }
}

TEST(ShopNavigationPolicy, NavigationsAndResponsesFollowTheOriginAndTheClosingState) {
  const ShopNavigationPolicy policy("https://10.77.0.1");
  const std::optional<std::string> shop = "https://10.77.0.1/devices";
  const std::optional<std::string> other = "https://10.77.0.2/";
  const std::optional<std::string> blank = "about:blank";
  const std::optional<std::string> none;
  using enum NavigationVerdict;

  struct ActionCase {
    const char* name;
    bool closing;
    bool blanking;
    std::optional<std::string> url;
    bool asksForDownload;
    NavigationVerdict verdict;
  } actions[] = {
      {"shop page", false, false, shop, false, allow},
      {"shop link asking for a download", false, false, shop, true, download},
      {"another host", false, false, other, false, cancel},
      {"another host asking for a download", false, false, other, true, cancel},
      {"no URL", false, false, none, false, cancel},
      {"blank page while open", false, false, blank, false, cancel},
      {"blank page while the browser blanks a failed pin", false, true, blank, false, allow},
      {"shop page while the browser blanks", false, true, shop, false, allow},
      {"blank page while closing", true, false, blank, false, allow},
      {"shop page while closing", true, false, shop, false, cancel},
      {"download while closing", true, false, shop, true, cancel},
      {"no URL while closing", true, false, none, false, cancel},
  };
  for (const auto& c : actions) {
    EXPECT_EQ(policy.forAction(c.closing, c.blanking, c.url, c.asksForDownload), c.verdict) << c.name;
  }

  struct ResponseCase {
    const char* name;
    bool closing;
    std::optional<std::string> url;
    bool canShow;
    NavigationVerdict verdict;
  } responses[] = {
      {"shop page the view shows", false, shop, true, allow},
      {"shop file the view cannot show", false, shop, false, download},
      {"another host", false, other, true, cancel},
      {"another host's file", false, other, false, cancel},
      {"no URL", false, none, true, cancel},
      {"shop page while closing", true, shop, true, cancel},
      {"shop file while closing", true, shop, false, cancel},
  };
  for (const auto& c : responses) EXPECT_EQ(policy.forResponse(c.closing, c.url, c.canShow), c.verdict) << c.name;

  EXPECT_TRUE(policy.mayChooseDestination(false, shop));
  EXPECT_FALSE(policy.mayChooseDestination(false, other)) << "a download that ended up on another host";
  EXPECT_FALSE(policy.mayChooseDestination(false, none));
  EXPECT_FALSE(policy.mayChooseDestination(true, shop));
}

}  // namespace
}  // namespace tovel
