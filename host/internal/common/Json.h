#pragma once

// JSON of the engine. A record declares its form once, in a static member
//
//   template <typename Self, typename Fields>
//   static void jsonFields(Self& self, Fields& field) {
//     field("version", self.version);
//     field("purpose", self.purpose, omitEmpty);
//   }
//
// which both the decoders and the writer walk: the writer in that order, the decoders
// by key. Member types: std::string, bool, integers, Bytes (standard base64 with
// padding), nested records, std::vector of those, std::optional (absent key <-> empty)
// and, for writing only, RawJSON.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/Bytes.h"

namespace engine::common {

using halcyra::ByteSpan;
using halcyra::Bytes;

struct OmitEmpty {};
// Leaves a field out of written JSON when it is empty (text, list) or zero.
inline constexpr OmitEmpty omitEmpty{};

// JSON text written into a document exactly as given, for texts that were hashed or
// proved byte for byte.
struct RawJSON {
  std::string text;
};

inline constexpr std::size_t strictJSONMaximumBytes = 131072;
inline constexpr std::size_t strictJSONMaximumDepth = 32;

namespace json_detail {

struct AnyField {
  template <typename V>
  void operator()(std::string_view, V&) {}
  template <typename V>
  void operator()(std::string_view, V&, OmitEmpty) {}
};

}  // namespace json_detail

template <typename T>
concept JsonRecord = requires(T& record, json_detail::AnyField& field) { T::jsonFields(record, field); };

// The first pass of strict decoding: one value, at most strictJSONMaximumBytes long,
// nothing but white space after it, no value deeper than strictJSONMaximumDepth (the
// top-level value has depth 0), no key repeated within an object, no byte order mark,
// no NUL byte anywhere.
// Returns the parsed value when every rule holds.
std::optional<nlohmann::json> uniqueJSONValue(ByteSpan input);

// An ordinary reading: one value and nothing but white space after it, no byte order
// mark, no NUL byte; repeated keys keep the last value.
std::optional<nlohmann::json> parseJSON(ByteSpan input);

// One text as the writer writes it, quotes included; nullopt for invalid UTF-8.
std::optional<std::string> encodeJSONString(std::string_view text);

// A compact text of any value, map objects with their keys in byte order.
std::optional<std::string> encodeJSONValue(const nlohmann::json& value);

namespace json_detail {

enum class Undeclared { refuse, ignore };

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool readValue(const nlohmann::json& value, T& out, Undeclared undeclared);

template <typename T>
class FieldReader {
 public:
  FieldReader(const nlohmann::json& object, Undeclared undeclared) : object_(object), undeclared_(undeclared) {}

  template <typename V>
  void operator()(std::string_view key, V& member) {
    if (!ok_) return;
    const auto found = object_.find(key);
    if (found == object_.end()) return;
    ++matched_;
    if (!readValue(*found, member, undeclared_)) ok_ = false;
  }
  template <typename V>
  void operator()(std::string_view key, V& member, OmitEmpty) {
    (*this)(key, member);
  }

  // Keys are unique within a parsed object, so counting matches finds undeclared ones.
  bool finish() const { return ok_ && (undeclared_ == Undeclared::ignore || matched_ == object_.size()); }

 private:
  const nlohmann::json& object_;
  Undeclared undeclared_;
  std::size_t matched_ = 0;
  bool ok_ = true;
};

template <typename T>
bool readValue(const nlohmann::json& value, T& out, Undeclared undeclared) {
  using nlohmann::json;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
    out = value.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    // Only integer literals: 1.0 and 1e2 arrive as floating-point values and fail here.
    if (value.type() == json::value_t::number_unsigned) {
      const auto n = value.get<std::uint64_t>();
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    if (value.type() == json::value_t::number_integer) {
      const auto n = value.get<std::int64_t>();
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    return false;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!value.is_string()) return false;
    auto decoded = halcyra::base64Decode(value.get_ref<const std::string&>());
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (!readValue(value, inner, undeclared)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return false;
    T list;
    list.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      if (!readValue(element, item, undeclared)) return false;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return true;
  } else if constexpr (JsonRecord<T>) {
    if (!value.is_object()) return false;
    FieldReader<T> reader(value, undeclared);
    T::jsonFields(out, reader);
    return reader.finish();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

template <JsonRecord T>
bool decodeInto(const std::optional<nlohmann::json>& parsed, T& target, Undeclared undeclared) {
  if (!parsed) return false;
  // Decoded into a fresh record first, so that a failure leaves the target as it was.
  T decoded{};
  if (!readValue(*parsed, decoded, undeclared)) return false;
  target = std::move(decoded);
  return true;
}

class Writer {
 public:
  bool failed() const { return failed_; }
  std::string take() { return std::move(out_); }

  template <typename V>
  void write(const V& value) {
    if constexpr (std::is_same_v<V, std::string>) {
      text(value);
    } else if constexpr (std::is_same_v<V, RawJSON>) {
      out_ += value.text;
    } else if constexpr (std::is_same_v<V, bool>) {
      out_ += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<V>) {
      out_ += std::to_string(value);
    } else if constexpr (std::is_same_v<V, Bytes>) {
      text(halcyra::base64Encode(value));
    } else if constexpr (IsOptional<V>::value) {
      if (value) write(*value);
      else out_ += "null";
    } else if constexpr (IsVector<V>::value) {
      out_ += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out_ += ',';
        first = false;
        write(item);
      }
      out_ += ']';
    } else if constexpr (JsonRecord<V>) {
      out_ += '{';
      first_.push_back(true);
      V::jsonFields(value, *this);
      first_.pop_back();
      out_ += '}';
    } else {
      static_assert(sizeof(V) == 0, "no JSON form for this member type");
    }
  }

  template <typename V>
  void operator()(std::string_view key, const V& member) {
    if constexpr (IsOptional<V>::value) {
      if (!member) return;
    }
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    text(key);
    out_ += ':';
    write(member);
  }
  template <typename V>
  void operator()(std::string_view key, const V& member, OmitEmpty) {
    if constexpr (std::is_integral_v<V>) {
      if (member == 0) return;
    } else if constexpr (requires { member.empty(); }) {
      if (member.empty()) return;
    }
    (*this)(key, member);
  }

 private:
  void text(std::string_view value) {
    auto encoded = encodeJSONString(value);
    if (!encoded) {
      failed_ = true;
      return;
    }
    out_ += *encoded;
  }

  std::string out_;
  std::vector<bool> first_;
  bool failed_ = false;
};

}  // namespace json_detail

// Strict decoding: the rules of uniqueJSONValue, then the value read into the record
// with every key the record does not declare refused. On failure the target is left
// as it was.
template <JsonRecord T>
bool DecodeStrictJSON(ByteSpan input, T& target) {
  return json_detail::decodeInto(uniqueJSONValue(input), target, json_detail::Undeclared::refuse);
}

// One value and nothing but white space after it (repeated keys keep the last value),
// with every key the record does not declare refused.
template <JsonRecord T>
bool DecodeJSONRefusingUndeclared(ByteSpan input, T& target) {
  return json_detail::decodeInto(parseJSON(input), target, json_detail::Undeclared::refuse);
}

// Ordinary decoding for service replies: keys the record does not declare are ignored.
template <JsonRecord T>
bool DecodeJSON(ByteSpan input, T& target) {
  return json_detail::decodeInto(parseJSON(input), target, json_detail::Undeclared::ignore);
}

// The engine's compact JSON: no insignificant white space, fields in record order, one
// escaping rule for every text (encodeJSONString). nullopt when a text is not UTF-8.
template <typename T>
std::optional<std::string> EncodeJSON(const T& value) {
  json_detail::Writer writer;
  writer.write(value);
  if (writer.failed()) return std::nullopt;
  return writer.take();
}

}  // namespace engine::common
