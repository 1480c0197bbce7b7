#include "TovelApp/Updater/UpdateURL.h"

#include <gtest/gtest.h>

namespace tovel {
namespace {

constexpr std::string_view host = "updates.halcyra.test";

struct Case {
  const char* url;
  bool trusted;
};

TEST(UpdateURL, FeedAddresses) {
  const Case cases[] = {
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml", true},
      {"https://updates.halcyra.test:443/halcyra-tovel/appcast.xml", true},
      {"https://updates.halcyra.test:8443/halcyra-tovel/appcast.xml", false},
      {"https://updates.halcyra.test:/halcyra-tovel/appcast.xml", false},
      {"http://updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"HTTPS://updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"https://Updates.Halcyra.test/halcyra-tovel/appcast.xml", false},
      {"https://other.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"https://robin@updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"https://robin:secret@updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"https://:@updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml?channel=beta", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml?", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml#top", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml#", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml/", false},
      {"https://updates.halcyra.test/Halcyra-Tovel/appcast.xml", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast%2Exml", false},
      {"https://updates.halcyra.test/halcyra-tovel/../halcyra-tovel/appcast.xml", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml ", false},
      {"//updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"/halcyra-tovel/appcast.xml", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTrustedUpdateURL(c.url, true, host), c.trusted) << c.url;
  }
}

TEST(UpdateURL, ArchiveAddresses) {
  const Case cases[] = {
      {"https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip", true},
      {"https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0-beta_1.zip", true},
      {"https://updates.halcyra.test:443/halcyra-tovel/releases/Halcyra-Tovel-7.zip", true},
      {"https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-.zip", false},
      {"https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.dmg", false},
      {"https://updates.halcyra.test/halcyra-tovel/releases/old/Halcyra-Tovel-2.1.0.zip", false},
      {"https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2%2E1.zip", false},
      {"https://updates.halcyra.test/halcyra-tovel/releases/halcyra-tovel-2.1.0.zip", false},
      {"https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip?x=1", false},
      {"https://updates.halcyra.test/halcyra-tovel/appcast.xml", false},
      {"http://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip", false},
      {"https://elsewhere.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTrustedUpdateURL(c.url, false, host), c.trusted) << c.url;
  }
}

TEST(UpdateURL, SplitsWithoutResolvingOrDecoding) {
  const auto parts = splitUpdateURL("https://robin:pw@[::1]:8443/a%20b/c?q=1#f");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->user, "robin");
  EXPECT_EQ(parts->password, "pw");
  EXPECT_EQ(parts->host, "[::1]");
  EXPECT_EQ(parts->port, 8443u);
  EXPECT_EQ(parts->path, "/a%20b/c");
  EXPECT_EQ(parts->query, "q=1");
  EXPECT_EQ(parts->fragment, "f");

  for (const char* broken : {"no scheme here", "1https://host/", "https://host:99999/", "https://host/%zz",
                             "https://host/%4", "https://[::1/"}) {
    EXPECT_FALSE(splitUpdateURL(broken)) << broken;
  }
}

}  // namespace
}  // namespace tovel
