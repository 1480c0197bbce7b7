#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovel {

// The account requests of a remote setup, stored as their protocol words.
enum class RemoteAccountPurpose { challenge, create, status };

// "remote-account-challenge", "remote-account-create", "remote-account-status".
std::string_view rawValue(RemoteAccountPurpose purpose);
std::optional<RemoteAccountPurpose> remoteAccountPurposeFromRawValue(std::string_view text);
// How many payload fields a request of the purpose carries: 1, 3 and 0.
std::size_t payloadFieldCount(RemoteAccountPurpose purpose);

// JSON form: the raw text; any other value is a decoding error.
nlohmann::json toJson(RemoteAccountPurpose purpose);
RemoteAccountPurpose remoteAccountPurposeFromJson(const nlohmann::json& value);

std::ostream& operator<<(std::ostream& out, RemoteAccountPurpose purpose);

}  // namespace tovel
