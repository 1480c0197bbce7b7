#include "TovelCore/Documents/DeviceAuthorization.h"

#include "TovelCore/Foundation/CaseNames.h"

namespace tovel {
namespace {

constexpr CaseNames<DeviceAuthorization, 3> names{{{
    {DeviceAuthorization::pendingApproval, "pendingApproval"},
    {DeviceAuthorization::approved, "approved"},
    {DeviceAuthorization::revoked, "revoked"},
}}};

}  // namespace

std::string_view rawValue(DeviceAuthorization authorization) { return names.nameOf(authorization); }

std::optional<DeviceAuthorization> deviceAuthorizationFromRawValue(std::string_view text) {
  return names.valueOf(text);
}

nlohmann::json toJson(DeviceAuthorization authorization) { return names.toJson(authorization); }

DeviceAuthorization deviceAuthorizationFromJson(const nlohmann::json& value) {
  return names.fromJson(value, "authorization");
}

std::ostream& operator<<(std::ostream& out, DeviceAuthorization authorization) {
  return out << rawValue(authorization);
}

}  // namespace tovel
