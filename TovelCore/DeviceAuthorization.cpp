#include "TovelCore/DeviceAuthorization.h"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/CodingError.h"
#include "TovelCore/JsonReader.h"

namespace tovel {
namespace {

constexpr std::array<std::pair<DeviceAuthorization, std::string_view>, 3> names{{
    {DeviceAuthorization::pendingApproval, "pendingApproval"},
    {DeviceAuthorization::approved, "approved"},
    {DeviceAuthorization::revoked, "revoked"},
}};

}  // namespace

std::string_view rawValue(DeviceAuthorization authorization) {
  for (const auto& [value, name] : names) {
    if (value == authorization) return name;
  }
  return "unknown";
}

std::optional<DeviceAuthorization> deviceAuthorizationFromRawValue(std::string_view text) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

nlohmann::json toJson(DeviceAuthorization authorization) { return std::string(rawValue(authorization)); }

DeviceAuthorization deviceAuthorizationFromJson(const nlohmann::json& value) {
  const auto authorization = deviceAuthorizationFromRawValue(decodeString(value));
  if (!authorization) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "authorization: not a case name");
  }
  return *authorization;
}

std::ostream& operator<<(std::ostream& out, DeviceAuthorization authorization) {
  return out << rawValue(authorization);
}

}  // namespace tovel
