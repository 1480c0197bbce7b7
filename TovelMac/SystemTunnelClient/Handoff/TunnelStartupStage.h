#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovel {

// Where the provider's start-up of one tunnel stands; stored as its case name.
enum class TunnelStartupStage {
  idle,
  waitingForKey,
  keyAccepted,
  applyingSettings,
  startingEngine,
  running,
  stopping,
  stopped,
  failed,
};

// No start-up under way: none begun yet, or the last one stopped or failed.
bool isSettled(TunnelStartupStage stage);

std::string_view rawValue(TunnelStartupStage stage);
// Exactly one of the nine case names, letter case included.
std::optional<TunnelStartupStage> tunnelStartupStageFromRawValue(std::string_view text);

// JSON form: the case name; any other value is a decoding error.
nlohmann::json toJson(TunnelStartupStage stage);
TunnelStartupStage tunnelStartupStageFromJson(const nlohmann::json& value, std::string_view field);

std::ostream& operator<<(std::ostream& out, TunnelStartupStage stage);

}  // namespace tovel
