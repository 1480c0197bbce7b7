#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace tovel {

// The stages of preparing and connecting; each one's text is what the window shows
// while it runs.
enum class NativeConnectionStage {
  checkingComponent,
  needsApproval,
  stoppingPrevious,
  authorizingKey,
  savingConfiguration,
  startingComponent,
  checkingShop,
};

// The stage's sentence, ending in the single character U+2026.
std::string_view rawValue(NativeConnectionStage stage);
// Only an exact sentence makes a stage.
std::optional<NativeConnectionStage> nativeConnectionStage(std::string_view text);

std::ostream& operator<<(std::ostream& out, NativeConnectionStage stage);

// Called on the main loop with each stage as it begins.
using ConnectionProgress = std::function<void(NativeConnectionStage)>;

}  // namespace tovel
