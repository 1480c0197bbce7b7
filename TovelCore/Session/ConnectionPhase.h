#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovel {

// Where one shop's connection stands, in the order a connection passes through them.
enum class ConnectionPhase {
  unpaired,
  awaitingApproval,
  disconnected,
  connecting,
  checkingService,
  signInRequired,
  ready,
  disconnecting,
  revoked,
  failed,
};

std::string_view rawValue(ConnectionPhase phase);
// Exactly one of the ten case names, letter case included.
std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view text);

// JSON form: the case name; any other value is a decoding error.
nlohmann::json toJson(ConnectionPhase phase);
ConnectionPhase connectionPhaseFromJson(const nlohmann::json& value);

std::ostream& operator<<(std::ostream& out, ConnectionPhase phase);

}  // namespace tovel
