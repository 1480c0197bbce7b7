#include "TovelApp/Updater/UpdateFeed.h"

#include <gtest/gtest.h>

#include <string>

namespace tovel {
namespace {

halcyra::ByteSpan bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string feed(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>Halcyra Tovel</title>" +
         items + "</channel></rss>";
}

TEST(UpdateFeed, ReadsEachItemWithAWellFormedBuildNumber) {
  const auto items = parseUpdateFeed(bytes(feed(R"(
    <item><version>42</version><shortVersion>2.1.0</shortVersion>
      <enclosure url="https://u.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip" length="1048576"
                 edSignature="c2lnbmF0dXJl"/></item>
    <item><version>43</version></item>
    <item><version>4x</version><enclosure url="https://u.test/x.zip"/></item>
    <item><shortVersion>no build number</shortVersion></item>
    <item><version>44</version><version>45</version></item>)")));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].version, "42");
  EXPECT_EQ((*items)[0].shortVersion, "2.1.0");
  EXPECT_EQ((*items)[0].fileURL, "https://u.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip");
  EXPECT_EQ((*items)[0].length, 1048576u);
  EXPECT_EQ((*items)[0].signature, "c2lnbmF0dXJl");
  EXPECT_EQ((*items)[1].version, "43");
  EXPECT_FALSE((*items)[1].fileURL);
}

TEST(UpdateFeed, RefusesWhatIsNotAPlainFeed) {
  const std::string entity =
      "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY big \"aaaaaaaa\">]><rss><channel><item><version>&big;"
      "</version></item></channel></rss>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"file:///etc/passwd\"><rss><channel/></rss>";
  const std::string oversized = feed(std::string(maximumUpdateFeedBytes, ' '));
  for (const std::string& text : {entity, external, oversized, std::string("<rss><channel>"),
                                  std::string("<feed><channel/></feed>"), std::string("<rss/>"),
                                  std::string("<rss><channel/><channel/></rss>"), std::string()}) {
    EXPECT_FALSE(parseUpdateFeed(bytes(text))) << text.substr(0, 80);
  }
  EXPECT_TRUE(parseUpdateFeed(bytes("<rss><channel/></rss>")));
}

TEST(UpdateFeed, BuildNumbersCompareByTheirParts) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {{"10", "9", 1}, {"2.1", "2.1.0", 0}, {"2.1.1", "2.1", 1}, {"1.10", "1.9", 1},
                        {"007", "7", 0}, {"3", "3.0.1", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(compareBuildNumbers(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compareBuildNumbers(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "1.", ".1", "1..2", "1a", "-1", " 1", "1234567890123456789"}) {
    EXPECT_FALSE(isBuildNumber(bad)) << bad;
  }
}

TEST(UpdateFeed, OnlyANewerBuildIsOffered) {
  const std::vector<UpdateItem> items = {{"41", {}, {}, {}, {}}, {"43", {}, {}, {}, {}}, {"42", {}, {}, {}, {}}};
  EXPECT_EQ(newestUpdate(items, "40")->version, "43");
  EXPECT_EQ(newestUpdate(items, "42")->version, "43");
  EXPECT_FALSE(newestUpdate(items, "43"));
  EXPECT_FALSE(newestUpdate(items, "43.0"));
  EXPECT_FALSE(newestUpdate({}, "1"));
}

}  // namespace
}  // namespace tovel
