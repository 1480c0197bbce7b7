/*
 * Turns the typed key-value map of a provider configuration into JSON and back. Writing wraps each
 * value in an object whose single key names its type, and reading picks the variant's alternative
 * by that key, so the type is never guessed from the content. Both directions share the three key
 * constants; changing one makes saved records that hold such a value unreadable.
 */
#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"

#include <string_view>
#include <type_traits>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "common/Base64.h"

namespace tovel {
namespace {

constexpr std::string_view integerKey = "int";
constexpr std::string_view bytesKey = "data";
constexpr std::string_view textKey = "text";

nlohmann::json valueToJson(const ProviderConfigurationValue& value) {
  return std::visit(
      [](const auto& content) {
        using Content = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<Content, std::int64_t>) {
          return nlohmann::json{{integerKey, content}};
        } else if constexpr (std::is_same_v<Content, halcyra::Bytes>) {
          return nlohmann::json{{bytesKey, halcyra::base64Encode(content)}};
        } else {
          // Whatever is neither integer nor bytes lands here, today only std::string. A further
          // alternative in the variant needs a branch and a key of its own.
          return nlohmann::json{{textKey, content}};
        }
      },
      value);
}

ProviderConfigurationValue valueFromJson(const std::string& key, const nlohmann::json& value) {
  // The count is tested before the key lookups; otherwise {"int":3,"text":"3"} would be read as
  // the integer 3, because that key is looked for first.
  if (!value.is_object() || value.size() != 1) {
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        "provider configuration value \"" + key + "\" is not one typed value");
  }
  const JsonObjectReader reader(value);
  if (value.contains(integerKey)) return reader.requiredInt64(integerKey);
  if (value.contains(bytesKey)) return reader.requiredData(bytesKey);
  if (value.contains(textKey)) return reader.requiredString(textKey);
  throw DecodingError(DecodingError::Kind::dataCorrupted,
                      "provider configuration value \"" + key + "\" has an unknown type");
}

}  // namespace

nlohmann::json providerConfigurationToJson(const ProviderConfiguration& configuration) {
  auto object = nlohmann::json::object();
  for (const auto& [key, value] : configuration) object[key] = valueToJson(value);
  return object;
}

ProviderConfiguration providerConfigurationFromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "the provider configuration is not an object");
  }
  ProviderConfiguration configuration;
  for (const auto& [key, entry] : value.items()) configuration.emplace(key, valueFromJson(key, entry));
  return configuration;
}

}  // namespace tovel
