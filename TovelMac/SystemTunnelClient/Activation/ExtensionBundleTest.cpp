/*
 * Checks that ExtensionBundle::parse takes its identifier and version from exactly one JSON
 * object, and refuses input that is malformed, incomplete or too large.
 */
#include "TovelMac/SystemTunnelClient/Activation/ExtensionBundle.h"

#include <string>

#include <gtest/gtest.h>

#include "common/testing/JsonWithNulCases.h"

namespace tovel {
namespace {

constexpr const char* info = R"({"CFBundleIdentifier":"com.halcyra.tovel.tunnel","CFBundleVersion":"7"})";

TEST(ExtensionBundleTest, ReadsTheTwoTextsOfOneStrictJsonObject) {
  const auto bundle = ExtensionBundle::parse(halcyra::toBytes(info));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier, "com.halcyra.tovel.tunnel");
  EXPECT_EQ(bundle->version, "7");

  struct Case {
    const char* name;
    std::string text;
  };
  // The last text is well-formed and holds both keys. Its padding alone is as long as the limit,
  // so the JSON around it pushes the total over, and size is the one ground for refusing it.
  const Case refused[] = {
      {"a second value after the object", std::string(info) + "{}"},
      {"a NUL byte and more after the object", halcyra::testing::followedByNulAndSecondObject(std::string(info))},
      {"a version that is not text", R"({"CFBundleIdentifier":"com.halcyra.tovel.tunnel","CFBundleVersion":7})"},
      {"no identifier", R"({"CFBundleVersion":"7"})"},
      {"an array", "[]"},
      {"larger than an information file may be",
       R"({"CFBundleIdentifier":"com.halcyra.tovel.tunnel","CFBundleVersion":"7","pad":")" +
           std::string(ExtensionBundle::largestInfoFile, 'x') + "\"}"},
  };
  for (const auto& testCase : refused) {
    SCOPED_TRACE(testCase.name);
    EXPECT_FALSE(ExtensionBundle::parse(halcyra::toBytes(testCase.text)));
  }
  // These go to parseJsonObject directly, so that a refusal comes from the JSON itself and not
  // from a missing identifier or version, which parse would refuse as well.
  for (const auto& testCase : halcyra::testing::jsonTextsWithNul()) {
    SCOPED_TRACE(testCase.where);
    EXPECT_FALSE(ExtensionBundle::parseJsonObject(halcyra::toBytes(testCase.text)));
  }
}

}  // namespace
}  // namespace tovel
