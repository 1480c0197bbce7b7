#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// Reading records the way the platform coder reads them. Every failure is a
// DecodingError, except an invalid public key, which is TovelError::invalidKey.

// Text that is not one JSON value is dataCorrupted (with the platform's invalid-JSON
// error underneath), and so is any text holding a NUL byte. nlohmann refuses invalid
// UTF-8 and lone surrogates; a repeated key keeps its last value.
nlohmann::json parseJson(halcyra::ByteSpan bytes);
nlohmann::json parseJson(std::string_view text);

// One value each. Null is valueNotFound, another JSON type typeMismatch, a value of
// the right type that does not fit (a number out of range, a malformed UUID or
// base64 text) dataCorrupted.
std::int64_t decodeInt64(const nlohmann::json& value);
bool decodeBool(const nlohmann::json& value);
std::string decodeString(const nlohmann::json& value);
// 36-character text in either letter case.
halcyra::Uuid decodeUuid(const nlohmann::json& value);
// Standard base64 with padding.
halcyra::Bytes decodeData(const nlohmann::json& value);
PublicKey decodeKey(const nlohmann::json& value);

// The text at `key`, or nothing when the key is missing, holds another type or `object` is
// no object at all; never throws. For files and replies read leniently, where each of
// those means "not given".
std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key);

// The fields of one JSON object. Undeclared keys are simply never asked for. A
// required key that is missing is keyNotFound, one that is null valueNotFound; an
// optional key that is missing or null is absent.
class JsonObjectReader {
 public:
  // typeMismatch unless the value is an object.
  explicit JsonObjectReader(const nlohmann::json& value);

  const nlohmann::json& required(std::string_view key) const;
  // nullptr when missing or null.
  const nlohmann::json* optional(std::string_view key) const;

  std::int64_t requiredInt64(std::string_view key) const;
  bool requiredBool(std::string_view key) const;
  std::string requiredString(std::string_view key) const;
  halcyra::Uuid requiredUuid(std::string_view key) const;
  halcyra::Bytes requiredData(std::string_view key) const;
  PublicKey requiredKey(std::string_view key) const;
  const nlohmann::json& requiredObject(std::string_view key) const;
  const nlohmann::json& requiredArray(std::string_view key) const;

  std::optional<std::int64_t> optionalInt64(std::string_view key) const;
  std::optional<bool> optionalBool(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;
  std::optional<halcyra::Uuid> optionalUuid(std::string_view key) const;
  std::optional<halcyra::Bytes> optionalData(std::string_view key) const;
  std::optional<PublicKey> optionalKey(std::string_view key) const;

 private:
  template <typename Decode>
  auto requiredField(std::string_view key, Decode decode) const;
  template <typename Decode>
  auto optionalField(std::string_view key, Decode decode) const;

  const nlohmann::json& object_;
};

}  // namespace tovel
