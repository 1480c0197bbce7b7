/*
 * Tests the JSON readers and the writer through small records that declare their fields in
 * jsonFields. Strict decoding is checked in both of its passes: the rules on the raw text (size,
 * depth, unique keys) and the reading into typed members. The ordinary reader is checked for what
 * it tolerates and what it still refuses. The writer is compared with exact texts, and a round
 * trip at the end joins it to the strict decoder, since both walk the same field declarations.
 */
#include "host/internal/common/Json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testing/JsonWithNulCases.h"

namespace engine::common {
namespace {

// Serves as nested record, list element and optional value in Outer, and alone as a target for the
// ordinary reader.
struct Inner {
  std::string name;
  std::int64_t count = 0;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("name", self.name);
    field("count", self.count);
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Holds one member for nearly every kind the decoder supports; the two narrower or unsigned
// integers are there for the range checks.
struct Outer {
  std::int64_t version = 0;
  std::string text;
  bool flag = false;
  Bytes data;
  Inner inner;
  std::vector<std::string> list;
  std::vector<Inner> records;
  std::optional<Inner> maybe;
  std::string note;
  std::int32_t small = 0;
  std::uint64_t large = 0;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("text", self.text);
    field("flag", self.flag);
    field("data", self.data);
    field("inner", self.inner);
    field("list", self.list);
    field("records", self.records);
    field("maybe", self.maybe);
    // From here on fields are marked omitEmpty, which affects writing only: the reader's overload
    // drops the mark and reads them like the others.
    field("note", self.note, omitEmpty);
    field("small", self.small, omitEmpty);
    field("large", self.large, omitEmpty);
  }
  // Lets the round trip compare whole records, nested ones, lists and the optional included.
  friend bool operator==(const Outer&, const Outer&) = default;
};

// A record holding any value, to reach the depth and size limits.
struct Holder {
  std::int64_t n = 0;
  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("n", self.n);
  }
};

// Tells only whether the text is accepted as an Outer, so a key counts as undeclared when Outer or
// its nested Inner does not name it.
bool strict(std::string_view text) {
  Outer out;
  return DecodeStrictJSON(halcyra::asBytes(text), out);
}

// Runs the first pass alone, so any kind of value can be tested without a record to hold it.
bool unique(std::string_view text) { return uniqueJSONValue(halcyra::asBytes(text)).has_value(); }

std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(StrictJson, DecodesEveryMemberKind) {
  // The text mixes escapes with extreme numbers: the lowest 32-bit value for small and the highest
  // unsigned 64-bit value for large.
  const std::string text =
      R"({"version":2,"text":"a\u00e9\/b","flag":true,"data":"AAEC","inner":{"name":"x","count":-3},)"
      R"("list":["p","q"],"records":[{"name":"r","count":1}],"maybe":{"name":"m","count":0},"note":"n",)"
      R"("small":-2147483648,"large":18446744073709551615})";
  Outer out;
  ASSERT_TRUE(DecodeStrictJSON(halcyra::asBytes(text), out));
  EXPECT_EQ(out.version, 2);
  EXPECT_EQ(out.text, "a\xc3\xa9/b");
  EXPECT_TRUE(out.flag);
  EXPECT_EQ(out.data, (Bytes{0, 1, 2}));
  EXPECT_EQ(out.inner, (Inner{"x", -3}));
  EXPECT_EQ(out.list, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(out.records, (std::vector<Inner>{{"r", 1}}));
  EXPECT_EQ(out.maybe, (Inner{"m", 0}));
  EXPECT_EQ(out.small, -2147483648);
  EXPECT_EQ(out.large, 18446744073709551615u);
}

// A key that is not found leaves its member alone, and decoding starts from a fresh record, so
// absent fields show their initial values.
TEST(StrictJson, LeavesMissingKeysAtTheirDefaults) {
  Outer out;
  ASSERT_TRUE(DecodeStrictJSON(halcyra::asBytes(R"({"text":"t"})"), out));
  EXPECT_EQ(out.text, "t");
  EXPECT_EQ(out.version, 0);
  EXPECT_FALSE(out.maybe.has_value());
}

struct Refusal {
  const char* why;
  std::string text;
};

TEST(StrictJson, RefusesEveryBrokenRule) {
  // The rows fail at different stages. Repeated keys, comments and bad UTF-8 stop the first pass.
  // 1e2 is well-formed but arrives as a floating-point value, so the integer reader refuses it.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit field can hold. An undeclared key
  // is found by counting: {"text":"a","other":1} has two keys but only one match.
  const Refusal cases[] = {
      {"repeated key", R"({"text":"a","text":"a"})"},
      {"repeated key in a nested record", R"({"inner":{"name":"a","name":"b"}})"},
      {"repeated key in a record inside a list", R"({"records":[{"count":1,"count":1}]})"},
      {"undeclared key", R"({"text":"a","other":1})"},
      {"undeclared key in a nested record", R"({"inner":{"name":"a","Name":"b"}})"},
      {"key in another letter case", R"({"Text":"a"})"},
      {"second value", R"({"text":"a"} {"text":"a"})"},
      {"trailing character", R"({"text":"a"}x)"},
      {"trailing comma", R"({"text":"a"},)"},
      {"integer written as 1.0", R"({"version":1.0})"},
      {"integer with an exponent", R"({"version":1e2})"},
      {"negative fraction", R"({"version":-1.5})"},
      {"above the signed 64-bit range", R"({"version":9223372036854775808})"},
      {"below the signed 64-bit range", R"({"version":-9223372036854775809})"},
      {"above a 32-bit field", R"({"small":2147483648})"},
      {"negative into an unsigned field", R"({"large":-1})"},
      {"integer as text", R"({"version":"1"})"},
      {"null for a text", R"({"text":null})"},
      {"number for a text", R"({"text":1})"},
      {"text for a boolean", R"({"flag":"true"})"},
      {"bytes without padding", R"({"data":"AAE"})"},
      {"bytes in URL-safe base64", R"({"data":"-_-_"})"},
      {"list for a record", R"({"inner":[]})"},
      {"top level not an object", R"(["text"])"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"comment", R"({/*c*/"text":"a"})"},
      {"invalid UTF-8 in a text", "{\"text\":\"\xC3\x28\"}"},
      {"raw control character in a text", "{\"text\":\"a\nb\"}"},
      {"lone surrogate", R"({"text":"\ud800"})"},
      {"empty input", ""},
      {"white space only", "  "},
      {"single quotes", "{'text':'a'}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(strict(c.text)) << c.why << ": " << c.text;
}

TEST(StrictJson, AllowsWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(strict(" \t\r\n{\"text\" : \"a\"}\n \t\r"));
}

TEST(StrictJson, AcceptsTheDepthLimitAndRefusesOneMore) {
  // The outer array has depth 0, so 33 brackets put the innermost value at depth 32.
  EXPECT_TRUE(unique(nestedArrays(33)));
  // The 34th bracket would open an array inside 33 others, so its depth is 33.
  EXPECT_FALSE(unique(nestedArrays(34)));
  // A scalar counts as a value of its own depth.
  EXPECT_TRUE(unique(std::string(32, '[') + "1" + std::string(32, ']')));
  // All 33 arrays are within the limit here; the number inside them has depth 33 and is refused.
  EXPECT_FALSE(unique(std::string(33, '[') + "1" + std::string(33, ']')));
  std::string objects = "1";
  // Each round wraps the text once more, so after 33 rounds the number lies at depth 33; the 32
  // rounds further down put it exactly on the limit.
  for (int i = 0; i < 33; ++i) objects = "{\"k\":" + objects + "}";
  EXPECT_FALSE(unique(objects));
  objects = "1";
  for (int i = 0; i < 32; ++i) objects = "{\"k\":" + objects + "}";
  EXPECT_TRUE(unique(objects));
}

TEST(StrictJson, RefusesVeryDeepInputWithoutHarm) {
  // The length is exactly the size limit, so the input gets past the size check and it is the
  // depth rule that stops the parser, at the 34th bracket.
  EXPECT_FALSE(unique(std::string(strictJSONMaximumBytes, '[')));
}

TEST(StrictJson, AcceptsTheSizeLimitAndRefusesOneByteMore) {
  const std::string head = R"({"n":1})";
  // White space after the value counts towards the size: 7 bytes of record and 131065 blanks make
  // 131072.
  std::string atLimit = head + std::string(strictJSONMaximumBytes - head.size(), ' ');
  ASSERT_EQ(atLimit.size(), 131072u);
  Holder holder;
  EXPECT_TRUE(DecodeStrictJSON(halcyra::asBytes(atLimit), holder));
  EXPECT_FALSE(DecodeStrictJSON(halcyra::asBytes(atLimit + " "), holder));
}

TEST(StrictJson, RefusesARepeatedKeyEvenWithTheSameValueAndAtAnyDepth) {
  EXPECT_FALSE(unique(R"({"a":1,"a":1})"));
  // The repeated c sits in an object inside an array inside two objects, because keys are compared
  // for each open object separately.
  EXPECT_FALSE(unique(R"([[{"a":{"b":[1,{"c":2,"c":2}]}}]])"));
  // The same key in two different objects is fine.
  EXPECT_TRUE(unique(R"([{"a":1},{"a":1},{"a":{"a":1}}])"));
}

TEST(StrictJson, LeavesTheTargetUnchangedOnFailure) {
  Outer out;
  // Both members start away from their defaults, so a target that was reset would be noticed as
  // well as one that was partly filled.
  out.text = "kept";
  out.version = 7;
  EXPECT_FALSE(DecodeStrictJSON(halcyra::asBytes(R"({"text":"new","version":1.0})"), out));
  EXPECT_EQ(out.text, "kept");
  EXPECT_EQ(out.version, 7);
}

TEST(OrdinaryJson, IgnoresUndeclaredKeysButNotTrailingData) {
  Inner out;
  // The undeclared key stands between two declared ones and holds a nested value, all of which is
  // passed over.
  EXPECT_TRUE(DecodeJSON(halcyra::asBytes(R"({"name":"a","extra":{"x":[1]},"count":4})"), out));
  EXPECT_EQ(out, (Inner{"a", 4}));
  EXPECT_FALSE(DecodeJSON(halcyra::asBytes(R"({"name":"a"} x)"), out));
  // Ignoring unknown keys does not loosen the member types: a fraction is still no integer.
  EXPECT_FALSE(DecodeJSON(halcyra::asBytes(R"({"count":1.5})"), out));
}

// The parser takes a NUL for the end of input, so each reader must refuse it beforehand, wherever
// it stands. The typed decoders must also leave the target alone.
TEST(EngineJsonReaders, RefuseEveryTextHoldingANulByte) {
  for (const auto& c : halcyra::testing::jsonTextsWithNul()) {
    const auto bytes = halcyra::asBytes(c.text);
    Outer out;
    out.text = "kept";
    EXPECT_FALSE(uniqueJSONValue(bytes)) << c.where;
    EXPECT_FALSE(parseJSON(bytes)) << c.where;
    EXPECT_FALSE(DecodeStrictJSON(bytes, out)) << c.where;
    EXPECT_FALSE(DecodeJSON(bytes, out)) << c.where;
    EXPECT_EQ(out.text, "kept") << c.where;
  }
  Outer out;
  ASSERT_TRUE(DecodeStrictJSON(halcyra::asBytes(halcyra::testing::jsonTextWithEscapedNul), out));
  // An escaped NUL is ordinary text in the input and becomes a real NUL byte in the string. The
  // length 3 keeps the expected literal from ending at that byte.
  EXPECT_EQ(out.text, std::string("a\0b", 3));
}

TEST(JsonWriter, WritesFieldsInRecordOrderAndLeavesOutEmptyOptionals) {
  Outer value;
  value.version = 4;
  value.text = "t";
  // These two bytes encode to "+/8=", which shows the standard base64 alphabet and the padding.
  value.data = {0xfb, 0xff};
  value.inner = {"i", 9};
  value.list = {"a"};
  // The empty records list is written as [] because it is not marked omitEmpty, while note, small
  // and large are left out as empty or zero.
  EXPECT_EQ(EncodeJSON(value),
            R"({"version":4,"text":"t","flag":false,"data":"+/8=","inner":{"name":"i","count":9},)"
            R"("list":["a"],"records":[]})");
  value.maybe = Inner{"m", 1};
  value.note = "n";
  value.small = -1;
  value.large = 18446744073709551615u;
  EXPECT_EQ(EncodeJSON(value),
            R"({"version":4,"text":"t","flag":false,"data":"+/8=","inner":{"name":"i","count":9},)"
            R"("list":["a"],"records":[],"maybe":{"name":"m","count":1},"note":"n","small":-1,)"
            R"("large":18446744073709551615})");
}

TEST(JsonWriter, EscapesEveryTextByOneRule) {
  // Only quotes, backslashes and the controls below 0x20 are escaped. DEL, "<&>" and U+2028 (the
  // bytes e2 80 a8) go out as they are.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"https://a/b", R"("https://a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<&>", R"("<&>")"},
      {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\xe2\x80\xa8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSONString(c.text), c.written) << c.written;
  // 0xc3 opens a two-byte UTF-8 sequence that never ends, so there is no valid text to write.
  EXPECT_FALSE(encodeJSONString("\xc3"));
  Inner broken{"\xff", 0};
  // One bad text makes the whole encoding fail, so no partly written document is returned.
  EXPECT_FALSE(EncodeJSON(broken));
}

// For writing only: readValue has no branch for RawJSON, so decoding into this type would not
// compile.
struct WithRaw {
  std::string id;
  RawJSON signal;
  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("id", self.id);
    field("signal", self.signal);
  }
};

TEST(JsonWriter, EmbedsRawJsonByteForByte) {
  // The double blank and the b before a would not survive parsing and writing again, so they prove
  // that the text is copied.
  WithRaw value{"x", {R"({"b":1,  "a":[ ]})"}};
  EXPECT_EQ(EncodeJSON(value), R"({"id":"x","signal":{"b":1,  "a":[ ]}})");
}

TEST(JsonWriter, WritesMapObjectsWithKeysInByteOrder) {
  // Listed out of order on purpose. Upper-case letters have lower byte values, so OSRoutesChanged
  // comes first.
  nlohmann::json map = {{"transportState", "udp"}, {"OSRoutesChanged", false}, {"handshakeVerified", true}};
  EXPECT_EQ(encodeJSONValue(map), R"({"OSRoutesChanged":false,"handshakeVerified":true,"transportState":"udp"})");
}

TEST(JsonWriter, RoundTripsThroughTheStrictDecoder) {
  Outer value;
  value.version = -5;
  value.text = "\"\\\x01\xc3\xa9";
  value.data = {1, 2, 3, 4};
  value.records = {{"a", 1}, {"b", 2}};
  // A present optional with default content must come back present; it is written as an object,
  // not left out.
  value.maybe = Inner{};
  value.large = 1;
  const auto text = EncodeJSON(value);
  ASSERT_TRUE(text);
  Outer back;
  ASSERT_TRUE(DecodeStrictJSON(halcyra::asBytes(*text), back));
  // note and small were omitted as empty and zero, and reading restores the same defaults, so the
  // records are equal.
  EXPECT_EQ(back, value);
}

}  // namespace
}  // namespace engine::common
