/*
 * Exercises the JSON reading functions from raw text through to typed values: parsing, decoding
 * single values, and reading the fields of one object. Failures are compared by kind, because
 * callers tell a missing key, a null, a wrong type and an unusable value apart. Two helpers run a
 * read inside a lambda and check what it throws, so the tests can list refused inputs in tables.
 * Mismatches are reported without ending the test, so one run shows each bad row.
 */
#include "TovelCore/Foundation/JsonReader.h"

#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "common/testing/JsonWithNulCases.h"

namespace tovel {
namespace {

using nlohmann::json;
using Kind = DecodingError::Kind;

// Passes when `read` throws a DecodingError of the given kind. ADD_FAILURE records a failure
// without throwing or returning, so the caller's loop goes on to its next row. The second handler
// reports other standard exceptions under the row's label, which would be lost if they escaped the
// loop.
void expectDecodingError(const std::function<void()>& read, Kind kind, const std::string& label) {
  try {
    read();
    ADD_FAILURE() << label << ": was accepted";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), kind) << label << ": " << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << label << ": threw " << e.what();
  }
}

// dataCorrupted with the platform's invalid-JSON error underneath.
void expectInvalidJson(const std::function<void()>& read, const std::string& label) {
  try {
    read();
    ADD_FAILURE() << label << " was parsed";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), Kind::dataCorrupted) << label;
    // The whole chain is compared, so exactly one underlying error must be present. The extra
    // parentheses around the expected vector are needed because the preprocessor would otherwise
    // split the macro argument at the comma inside the braces.
    EXPECT_EQ(ConnectionErrorCode::underlyingChain(e), (std::vector<ConnectionErrorCode>{{"NSCocoaErrorDomain", 3840}}))
        << label;
  }
}

TEST(JsonReader, TextThatIsNotOneJsonValueIsDataCorrupted) {
  for (std::string_view text : {"", "{", R"({"a":1} {})", R"({"a":1}x)", "{'a':1}", R"(["\ud800"])",
                                "[\"\xff\"]", R"({"a":01})", "[1,]"}) {
    expectInvalidJson([&] { parseJson(text); }, std::string(text));
  }
  // Blanks around the single value are allowed, and the byte overload must give the same result as
  // the text one.
  EXPECT_EQ(parseJson(halcyra::asBytes(R"( {"a":[1,"x"]} )")), json::parse(R"({"a":[1,"x"]})"));
  // A repeated key keeps its last value; the engine's strict reader is the one that refuses it.
  EXPECT_EQ(parseJson(R"({"a":1,"a":2})"), json::parse(R"({"a":2})"));
}

// Each text goes through both overloads, so neither entry point may skip the NUL check. An escaped
// NUL is different: the text holds no NUL byte, and the decoded string does.
TEST(JsonReader, TextHoldingANulByteIsDataCorrupted) {
  for (const auto& c : halcyra::testing::jsonTextsWithNul()) {
    expectInvalidJson([&] { parseJson(std::string_view(c.text)); }, c.where);
    expectInvalidJson([&] { parseJson(halcyra::asBytes(c.text)); }, std::string(c.where) + " (bytes)");
  }
  // The length 3 is given explicitly because a std::string built from the bare literal would stop
  // at the NUL and hold just "a".
  EXPECT_EQ(decodeString(parseJson(halcyra::testing::jsonTextWithEscapedNul).at("text")), std::string("a\0b", 3));
}

// A number counts as an integer by its value, not its spelling, so 1.0 and 1e3 are read as 1 and
// 1000. The limits of the 64-bit range are tested on both sides, where a conversion through double
// would lose the last digits.
TEST(JsonReader, IntegersMustBeWholeAndFitExactly) {
  constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
  constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* text;
    std::int64_t value;
  } accepted[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", maximum},
      {"-9223372036854775808", minimum},
      {"1.0", 1},
      {"1e3", 1000},
      {"-0.0", 0},
      {"9007199254740992.0", 9007199254740992},
  };
  for (const auto& c : accepted) EXPECT_EQ(decodeInt64(parseJson(c.text)), c.value) << c.text;

  // nlohmann keeps integers that fit neither 64-bit type as doubles, and these rows pin the
  // consequences. 9223372036854775807.0 rounds up to 2^63, one past the maximum.
  // -9223372036854775809 rounds to exactly -2^63, which is the minimum, yet it must still be
  // refused. 9223372036854775808 fits the unsigned type, so it has to be caught by a range check.
  const struct {
    const char* text;
    Kind kind;
  } refused[] = {
      {"9223372036854775808", Kind::dataCorrupted},
      {"18446744073709551616", Kind::dataCorrupted},
      {"-9223372036854775809", Kind::dataCorrupted},
      {"9223372036854775807.0", Kind::dataCorrupted},
      {"1.5", Kind::dataCorrupted},
      {"1e300", Kind::dataCorrupted},
      {"true", Kind::typeMismatch},
      {"\"1\"", Kind::typeMismatch},
      {"[1]", Kind::typeMismatch},
      {"null", Kind::valueNotFound},
  };
  for (const auto& c : refused) {
    expectDecodingError([&] { decodeInt64(parseJson(c.text)); }, c.kind, c.text);
  }
}

TEST(JsonReader, UuidsReadInEitherLetterCaseAndOnlyInTheLongForm) {
  // json("...") builds a string value directly, without parsing, so these checks concern the
  // decoder alone.
  const auto upper = decodeUuid(json("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_EQ(decodeUuid(json("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")), upper);
  EXPECT_EQ(upper.upperText(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  // The same 32 digits without the four hyphens, and the 38-character form in braces below, are
  // strings of the wrong shape. That makes them dataCorrupted, whereas a number is a typeMismatch.
  expectDecodingError([] { decodeUuid(json("0f1e2d3c4b5a69788796a5b4c3d2e1f0")); }, Kind::dataCorrupted, "32");
  expectDecodingError([] { decodeUuid(json("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}")); }, Kind::dataCorrupted,
                      "braces");
  expectDecodingError([] { decodeUuid(json(7)); }, Kind::typeMismatch, "number");
}

TEST(JsonReader, DataIsPaddedStandardBase64) {
  EXPECT_EQ(decodeData(json("Zm9vYg==")), halcyra::toBytes("foob"));
  EXPECT_EQ(decodeData(json("")), halcyra::Bytes());
  // In order: padding left out, a trailing newline, a leading blank, a character of the URL-safe
  // alphabet, and a length that is no multiple of four. Nothing is trimmed or repaired before
  // decoding.
  for (const char* text : {"Zm9vYg", "Zm9vYg==\n", " Zm9v", "Zm9-", "Zm9vY"}) {
    expectDecodingError([&] { decodeData(json(text)); }, Kind::dataCorrupted, text);
  }
  expectDecodingError([] { decodeData(json::array()); }, Kind::typeMismatch, "array");
}

TEST(JsonReader, RequiredAndOptionalFields) {
  const auto value = parseJson(R"({
      "count": 3, "name": "Shop", "id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "blob": "AQI=",
      "key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "flag": false, "nothing": null,
      "inner": {"a": 1}, "list": [1], "undeclared": {"ignored": true}
  })");
  // The reader keeps a reference to the document, not a copy, so `value` must be a named object
  // that outlives it. Passing the result of parseJson directly would leave the reader dangling
  // after this statement.
  const JsonObjectReader reader(value);
  EXPECT_EQ(reader.requiredInt64("count"), 3);
  EXPECT_EQ(reader.requiredString("name"), "Shop");
  EXPECT_EQ(reader.requiredUuid("id").lowerText(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(reader.requiredData("blob"), (halcyra::Bytes{1, 2}));
  EXPECT_EQ(reader.requiredKey("key").base64(), "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  EXPECT_FALSE(reader.requiredBool("flag"));
  EXPECT_EQ(reader.requiredObject("inner"), json::parse(R"({"a":1})"));
  EXPECT_EQ(reader.requiredArray("list"), json::parse("[1]"));

  // Missing and null both mean absent for an optional field.
  EXPECT_EQ(reader.optionalString("missing"), std::nullopt);
  EXPECT_EQ(reader.optionalString("nothing"), std::nullopt);
  EXPECT_EQ(reader.optionalUuid("nothing"), std::nullopt);
  EXPECT_EQ(reader.optionalKey("missing"), std::nullopt);
  // A field that is present reads the same through the optional accessors. The flag is false in
  // the document, so its result must be an optional holding false, not an empty one.
  EXPECT_EQ(reader.optionalInt64("count"), 3);
  EXPECT_EQ(reader.optionalData("blob"), (halcyra::Bytes{1, 2}));
  EXPECT_EQ(reader.optionalBool("flag"), false);

  // Optional covers absence alone: a present value of the wrong type or shape still throws, as the
  // two "optional" rows show. The last two rows fail in the constructor itself, where null is told
  // apart from other values that are not objects.
  const struct {
    std::function<void()> read;
    Kind kind;
    const char* label;
  } refused[] = {
      {[&] { reader.requiredString("missing"); }, Kind::keyNotFound, "missing required"},
      {[&] { reader.requiredString("nothing"); }, Kind::valueNotFound, "null required"},
      {[&] { reader.requiredObject("nothing"); }, Kind::valueNotFound, "null object"},
      {[&] { reader.requiredString("count"); }, Kind::typeMismatch, "number as string"},
      {[&] { reader.requiredObject("list"); }, Kind::typeMismatch, "array as object"},
      {[&] { reader.requiredArray("inner"); }, Kind::typeMismatch, "object as array"},
      {[&] { reader.optionalInt64("name"); }, Kind::typeMismatch, "optional of the wrong type"},
      {[&] { reader.optionalUuid("name"); }, Kind::dataCorrupted, "optional malformed"},
      {[] { JsonObjectReader reading{json::array()}; }, Kind::typeMismatch, "not an object"},
      {[] { JsonObjectReader reading{json()}; }, Kind::valueNotFound, "null object"},
  };
  for (const auto& c : refused) expectDecodingError(c.read, c.kind, c.label);

  // The platform coder's error codes.
  try {
    // Both errors share a domain, and the code separates a key that is absent from a value of the
    // wrong type.
    reader.requiredString("missing");
  } catch (const DecodingError& e) {
    EXPECT_EQ(ConnectionErrorCode::from(e), (ConnectionErrorCode{"NSCocoaErrorDomain", 4865}));
  }
  try {
    reader.requiredString("count");
  } catch (const DecodingError& e) {
    EXPECT_EQ(ConnectionErrorCode::from(e), (ConnectionErrorCode{"NSCocoaErrorDomain", 4864}));
  }
}

// A bad key keeps its own error type instead of becoming dataCorrupted. "AQI=" is well-formed
// base64 but holds two bytes rather than 32, and reading it as optional does not turn it into an
// absent key.
TEST(JsonReader, AnInvalidEmbeddedKeyIsInvalidKey) {
  const auto value = parseJson(R"({"key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "short": "AQI="})");
  const JsonObjectReader reader(value);
  EXPECT_TOVEL_ERROR(reader.requiredKey("key"), TovelError::invalidKey);
  EXPECT_TOVEL_ERROR(reader.optionalKey("short"), TovelError::invalidKey);
}

}  // namespace
}  // namespace tovel
