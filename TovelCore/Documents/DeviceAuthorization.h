#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovel {

// A device's standing at a shop, as the shop's decision sets it.
enum class DeviceAuthorization { pendingApproval, approved, revoked };

std::string_view rawValue(DeviceAuthorization authorization);
// Exactly one of the three case names, letter case included.
std::optional<DeviceAuthorization> deviceAuthorizationFromRawValue(std::string_view text);

// JSON form: the case name; any other value is a decoding error.
nlohmann::json toJson(DeviceAuthorization authorization);
DeviceAuthorization deviceAuthorizationFromJson(const nlohmann::json& value);

std::ostream& operator<<(std::ostream& out, DeviceAuthorization authorization);

}  // namespace tovel
