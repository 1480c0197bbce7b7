/*
 * Runs HttpsOrigin::parse over two tables: origins with the parts expected of them, and texts that
 * must be refused.
 */
#include "host/internal/common/HttpsOrigin.h"

#include <gtest/gtest.h>

namespace engine::common {
namespace {

TEST(HttpsOrigin, ReadsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    bool ipv6;
  };
  const Case cases[] = {
      {"https://shop.example", "shop.example", "", false},
      {"https://shop.example:3443", "shop.example", "3443", false},
      {"https://10.0.0.1:443", "10.0.0.1", "443", false},
      {"https://[fd00::1]", "fd00::1", "", true},
      {"https://[fd00::1]:3443", "fd00::1", "3443", true},
      {"https://Shop.Example", "Shop.Example", "", false},
  };
  for (const auto& c : cases) {
    const auto origin = HttpsOrigin::parse(c.text);
    // An assertion that ends the test, because the checks below dereference origin.
    ASSERT_TRUE(origin) << c.text;
    EXPECT_EQ(origin->host, c.host);
    EXPECT_EQ(origin->port, c.port);
    EXPECT_EQ(origin->ipv6Literal, c.ipv6);
  }
}

TEST(HttpsOrigin, RefusesAnythingButAnOriginInItsOwnForm) {
  for (std::string_view text :
       {"http://shop.example", "HTTPS://shop.example", "https:shop.example", "https:/shop.example", "https://",
        "https://shop.example/", "https://shop.example/a", "https://shop.example?", "https://shop.example?a=1",
        "https://shop.example#", "https://shop.example#f", "https://user@shop.example", "https://u:p@shop.example",
        "https://shop.example:", "https://shop.example:44a", "https://shop.example:-1", "https://:443",
        "https://sh%6Fp.example", "https://shop example", "https://shop.example:443:1", "https://[fd00::1",
        "https://[10.0.0.1]", "https://[fe80::1%25eth0]", "https://[fd00::1]x", "https://fd00::1",
        "https://shop.\xc3\xa9xample", " https://shop.example", "https://shop.example\n"}) {
    EXPECT_FALSE(HttpsOrigin::parse(text)) << text;
  }
}

}  // namespace
}  // namespace engine::common
