#pragma once

#include <optional>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupStage.h"
#include "common/Uuid.h"

namespace tovel {

// The provider's start-up and cleanup state, its reply to "diagnostics".
struct TunnelStartupReport {
  TunnelStartupStage stage = TunnelStartupStage::idle;
  std::optional<TunnelStartupStage> failureStage;
  std::optional<ConnectionErrorCode> failure;
  std::optional<ConnectionErrorCode> cleanupFailure;
  bool routesCleared = true;
  std::optional<bool> engineStopped;
  std::optional<halcyra::Uuid> attempt;

  // Unset members are left out, never null; the attempt in upper case.
  nlohmann::json toJson() const;
  // "stage" and "routesCleared" required, the rest when present, other keys ignored;
  // the error codes' domains reduced by their own reader.
  static TunnelStartupReport fromJson(const nlohmann::json& value);

  friend bool operator==(const TunnelStartupReport&, const TunnelStartupReport&) = default;
};

std::ostream& operator<<(std::ostream& out, const TunnelStartupReport& report);

}  // namespace tovel
