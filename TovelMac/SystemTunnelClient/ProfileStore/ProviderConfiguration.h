#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/Bytes.h"

namespace tovel {

// One value of a profile's provider configuration. The type is kept with the value,
// so bytes, an integer and a text never read back as one another.
using ProviderConfigurationValue = std::variant<std::int64_t, halcyra::Bytes, std::string>;

// Text keys to typed values, as the tunnel provider receives them.
using ProviderConfiguration = std::map<std::string, ProviderConfigurationValue>;

// Each value as a one-key object: {"int":3}, {"data":"<base64>"} or {"text":"..."}.
nlohmann::json providerConfigurationToJson(const ProviderConfiguration& configuration);
// DecodingError for anything else, a value with two type keys included.
ProviderConfiguration providerConfigurationFromJson(const nlohmann::json& value);

}  // namespace tovel
