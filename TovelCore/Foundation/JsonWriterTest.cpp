/*
 * Pins the exact text the writer produces, character by character, for string escapes, key order,
 * number limits and pretty layout. The pretty form is also parsed back, to show that layout and
 * escapes leave the value unchanged.
 */
#include "TovelCore/Foundation/JsonWriter.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"

namespace tovel {
namespace {

using nlohmann::json;

TEST(JsonWriter, EscapesStringsAsThePlatformCoderDoes) {
  // The row with a backslash followed by a slash shows that the two escapes do not interfere: the
  // backslash is doubled and the slash gains one of its own, giving three backslashes and a slash.
  // 0x7f stays raw because escaping of control characters ends at 0x1f.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"/", R"("\/")"},
      {"https://shop.example.com", R"("https:\/\/shop.example.com")"},
      {"+/8=", R"("+\/8=")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\\/", R"("\\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"<&>'", R"("<&>'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJson(json(c.text)), c.written) << c.written;
  }
}

TEST(JsonWriter, WritesCompactlyWithKeysSortedByBytes) {
  const auto value = json::parse(R"({
      "b": 1, "B": 2, "a": {"z": [3, 2, 1], "y": {}}, "decisionRevision": 4, "decision": "x",
      "devicePublicKey": "k", "deviceID": "d", "path/key": [], "_": true, "n": null
  })");
  EXPECT_EQ(encodeJson(value),
            R"({"B":2,"_":true,"a":{"y":{},"z":[3,2,1]},"b":1,"decision":"x","decisionRevision":4,)"
            R"("deviceID":"d","devicePublicKey":"k","n":null,"path\/key":[]})");
}

TEST(JsonWriter, PrettyTextSortsKeysAndEscapesSlashesLikeTheCompactOne) {
  const auto value = json::parse(R"({"b": {"url": "https://shop/x", "list": [1]}, "a": "/"})");
  EXPECT_EQ(encodePrettyJson(value),
            "{\n  \"a\" : \"\\/\",\n  \"b\" : {\n    \"list\" : [\n      1\n    ],\n"
            "    \"url\" : \"https:\\/\\/shop\\/x\"\n  }\n}");
  EXPECT_EQ(json::parse(encodePrettyJson(value)), value);
}

// Both limits must come out with all their digits, which a detour through double would not
// preserve.
TEST(JsonWriter, WritesTheWholeIntegerRange) {
  const json value = {{"max", std::numeric_limits<std::int64_t>::max()},
                      {"min", std::numeric_limits<std::int64_t>::min()},
                      {"zero", 0}};
  EXPECT_EQ(encodeJson(value), R"({"max":9223372036854775807,"min":-9223372036854775808,"zero":0})");
}

TEST(JsonWriter, PrettyTextIndentsEveryLevelWithSortedKeys) {
  const auto value = json::parse(R"({"b": [1, {"z": null, "y": "a/b"}, []], "a": {}, "B": {"k": false}})");
  EXPECT_EQ(encodePrettyJson(value),
            "{\n"
            "  \"B\" : {\n"
            "    \"k\" : false\n"
            "  },\n"
            "  \"a\" : {},\n"
            "  \"b\" : [\n"
            "    1,\n"
            "    {\n"
            "      \"y\" : \"a\\/b\",\n"
            "      \"z\" : null\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::parse(encodePrettyJson(value)), value);
}

TEST(JsonWriter, TextThatIsNotUtf8IsAnEncodingError) {
  // Building the value does not check the encoding; the error arises when it is written.
  try {
    encodeJson(json{{"name", "\xff\xfe"}});
    ADD_FAILURE() << "invalid UTF-8 was written";
  } catch (const EncodingError& e) {
    EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(e.code(), 4866);
  }
}

}  // namespace
}  // namespace tovel
