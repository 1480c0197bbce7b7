/*
 * Parses JSON and reads typed values from it, turning a missing key, a null, a wrong type and an
 * unusable value into DecodingErrors of different kinds. A set of value functions does the
 * checking and conversion. The free decode functions call them directly, while JsonObjectReader
 * first looks up a key and then passes the member on together with the key, which becomes the
 * field name in the error text. Required accessors throw when the key is missing or null; optional
 * ones return nothing in those two cases but are just as strict about a value that is present.
 */
#include "TovelCore/Foundation/JsonReader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "TovelCore/Foundation/CodingError.h"
#include "common/Base64.h"

namespace tovel {
namespace {

using Kind = DecodingError::Kind;
using json = nlohmann::json;

// The field comes first in the message, as in "siteID: missing".
[[noreturn]] void throwDecodingError(Kind kind, std::string_view field, std::string_view problem) {
  throw DecodingError(kind, std::string(field) + ": " + std::string(problem));
}

// Runs before the type checks, so that null is reported as valueNotFound and not as a type
// mismatch.
void requireNotNull(const json& value, std::string_view field) {
  if (value.is_null()) throwDecodingError(Kind::valueNotFound, field, "null");
}

// Returns a reference into the JSON value, without a copy; it is valid only as long as that value
// lives and is not changed.
const std::string& stringValue(const json& value, std::string_view field) {
  requireNotNull(value, field);
  if (!value.is_string()) throwDecodingError(Kind::typeMismatch, field, "expected a string");
  return value.get_ref<const std::string&>();
}

// Accepts the three ways nlohmann stores a number: signed, unsigned and double. What matters is
// whether the value is exactly an int64, not how it was written.
std::int64_t int64Value(const json& value, std::string_view field) {
  requireNotNull(value, field);
  constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // range check below. The parser stores non-negative integers as unsigned.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared as unsigned, before the cast: 9223372036854775807 passes and 9223372036854775808 is
    // refused.
    if (n > static_cast<std::uint64_t>(maximum)) throwDecodingError(Kind::dataCorrupted, field, "number does not fit");
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_float()) {
    // Whole numbers written like 1.0 or 1e3 count. Past 2^53 a double no longer holds
    // the number that was written (nlohmann reads -9223372036854775809 as a double
    // equal to INT64_MIN), so those are refused rather than silently rounded.
    const double d = value.get<double>();
    constexpr double exactLimit = 9007199254740992.0;
    // These tests must come before the cast, because converting a double outside the target's
    // range is undefined. 1e3 gives 1000, 1.5 fails the trunc comparison, and the limit itself is
    // still accepted.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > exactLimit) {
      throwDecodingError(Kind::dataCorrupted, field, "number does not fit");
    }
    return static_cast<std::int64_t>(d);
  }
  throwDecodingError(Kind::typeMismatch, field, "expected a number");
}

bool boolValue(const json& value, std::string_view field) {
  requireNotNull(value, field);
  if (!value.is_boolean()) throwDecodingError(Kind::typeMismatch, field, "expected a boolean");
  return value.get<bool>();
}

// A non-string is a typeMismatch from stringValue, whereas a string that does not parse is
// dataCorrupted.
halcyra::Uuid uuidValue(const json& value, std::string_view field) {
  auto uuid = halcyra::Uuid::parse(stringValue(value, field));
  if (!uuid) throwDecodingError(Kind::dataCorrupted, field, "not a UUID");
  return *uuid;
}

halcyra::Bytes dataValue(const json& value, std::string_view field) {
  auto bytes = halcyra::base64Decode(stringValue(value, field));
  if (!bytes) throwDecodingError(Kind::dataCorrupted, field, "not base64");
  return std::move(*bytes);
}

// Refuses null and non-strings here and leaves the text itself to PublicKey.
PublicKey keyValue(const json& value, std::string_view field) { return PublicKey(stringValue(value, field)); }

// Attaches a second error in the cocoa domain that carries the invalid-JSON code, beside the
// dataCorrupted kind of the outer one.
[[noreturn]] void failInvalidJson() {
  throw DecodingError(Kind::dataCorrupted, "the data is not valid JSON",
                      std::make_shared<PlatformError>(cocoaErrorDomain, DecodingError::invalidJsonCode));
}

json parseText(const char* begin, const char* end) {
  // nlohmann takes a NUL byte for the end of input and never looks past it. A raw NUL
  // is valid nowhere in JSON text, so any input holding one is refused outright.
  if (std::find(begin, end, '\0') != end) failInvalidJson();
  // With false as the last argument nlohmann does not throw on a syntax error but returns a
  // discarded value, which is turned into our own error next. Empty input ends up there too.
  auto value = json::parse(begin, end, nullptr, false);
  if (value.is_discarded()) failInvalidJson();
  return value;
}

}  // namespace

json parseJson(halcyra::ByteSpan bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  // The length comes from the span, so the bytes need no terminator.
  return parseText(begin, begin + bytes.size());
}

json parseJson(std::string_view text) { return parseText(text.data(), text.data() + text.size()); }

// These read a value that stands alone; having no key, they use "value" as the field name in
// errors.
std::int64_t decodeInt64(const json& value) { return int64Value(value, "value"); }
bool decodeBool(const json& value) { return boolValue(value, "value"); }
std::string decodeString(const json& value) { return stringValue(value, "value"); }
halcyra::Uuid decodeUuid(const json& value) { return uuidValue(value, "value"); }
halcyra::Bytes decodeData(const json& value) { return dataValue(value, "value"); }
PublicKey decodeKey(const json& value) { return keyValue(value, "value"); }

// The lenient lookup: a missing key, a null or a value of another type gives nothing and no
// exception. On a value that is not an object, find returns end(), so that gives nothing too.
std::optional<std::string> textMember(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Refusing non-objects here keeps the later lookups honest: otherwise an array would look like an
// object whose keys are missing.
JsonObjectReader::JsonObjectReader(const json& value) : object_(value) {
  requireNotNull(value, "object");
  if (!value.is_object()) throwDecodingError(Kind::typeMismatch, "object", "expected an object");
}

// Tells an absent key (keyNotFound) from a key holding null (valueNotFound), which optional treats
// alike. The result refers to the member itself, not to a copy.
const json& JsonObjectReader::required(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end()) throwDecodingError(Kind::keyNotFound, key, "missing");
  requireNotNull(*found, key);
  return *found;
}

const json* JsonObjectReader::optional(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  // Points at the stored member, so the pointer must not outlive the object being read.
  return &*found;
}

// The plain auto return type drops references, so stringValue's reference comes out as an owned
// string. Since the type is deduced, this definition has to stand before the accessors that use
// it.
template <typename Decode>
auto JsonObjectReader::requiredField(std::string_view key, Decode decode) const {
  return decode(required(key), key);
}

// Decay does here what auto does for required fields: stringValue returns a const reference, and
// optional needs the plain std::string.
template <typename Decode>
auto JsonObjectReader::optionalField(std::string_view key, Decode decode) const {
  using Value = std::decay_t<decltype(decode(std::declval<const json&>(), key))>;
  const json* value = optional(key);
  if (value == nullptr) return std::optional<Value>();
  // Decoding happens only for a value that is present, and its errors pass through: {"code":"3"}
  // makes optionalInt64("code") throw and does not read as absent.
  return std::optional<Value>(decode(*value, key));
}

std::int64_t JsonObjectReader::requiredInt64(std::string_view key) const { return requiredField(key, int64Value); }
bool JsonObjectReader::requiredBool(std::string_view key) const { return requiredField(key, boolValue); }
std::string JsonObjectReader::requiredString(std::string_view key) const { return requiredField(key, stringValue); }
halcyra::Uuid JsonObjectReader::requiredUuid(std::string_view key) const { return requiredField(key, uuidValue); }
halcyra::Bytes JsonObjectReader::requiredData(std::string_view key) const { return requiredField(key, dataValue); }
PublicKey JsonObjectReader::requiredKey(std::string_view key) const { return requiredField(key, keyValue); }

// Returns the nested object by reference, ready to be wrapped in another JsonObjectReader, which
// will then name only the inner key in its errors.
const json& JsonObjectReader::requiredObject(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_object()) throwDecodingError(Kind::typeMismatch, key, "expected an object");
  return value;
}

// Checks the container only; the elements are left for the caller to decode, and an empty array is
// accepted.
const json& JsonObjectReader::requiredArray(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_array()) throwDecodingError(Kind::typeMismatch, key, "expected an array");
  return value;
}

std::optional<std::int64_t> JsonObjectReader::optionalInt64(std::string_view key) const {
  return optionalField(key, int64Value);
}
std::optional<bool> JsonObjectReader::optionalBool(std::string_view key) const { return optionalField(key, boolValue); }
std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
  return optionalField(key, stringValue);
}
std::optional<halcyra::Uuid> JsonObjectReader::optionalUuid(std::string_view key) const {
  return optionalField(key, uuidValue);
}
std::optional<halcyra::Bytes> JsonObjectReader::optionalData(std::string_view key) const {
  return optionalField(key, dataValue);
}
std::optional<PublicKey> JsonObjectReader::optionalKey(std::string_view key) const {
  return optionalField(key, keyValue);
}

}  // namespace tovel
