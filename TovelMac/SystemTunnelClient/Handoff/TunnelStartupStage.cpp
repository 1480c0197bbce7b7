/*
 * Maps each start-up stage to its text and JSON form and tells which stages leave room for a new
 * start. The conversions all go through one table, so the names written and the names read cannot
 * drift apart.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupStage.h"

#include "TovelCore/Foundation/CaseNames.h"

namespace tovel {
namespace {

// A new stage needs a row here and a larger count; without its row it has no name to be written or
// read by.
constexpr CaseNames<TunnelStartupStage, 9> names{{{
    {TunnelStartupStage::idle, "idle"},
    {TunnelStartupStage::waitingForKey, "waitingForKey"},
    {TunnelStartupStage::keyAccepted, "keyAccepted"},
    {TunnelStartupStage::applyingSettings, "applyingSettings"},
    {TunnelStartupStage::startingEngine, "startingEngine"},
    {TunnelStartupStage::running, "running"},
    {TunnelStartupStage::stopping, "stopping"},
    {TunnelStartupStage::stopped, "stopped"},
    {TunnelStartupStage::failed, "failed"},
}}};

}  // namespace

std::string_view rawValue(TunnelStartupStage stage) { return names.nameOf(stage); }
std::optional<TunnelStartupStage> tunnelStartupStageFromRawValue(std::string_view text) { return names.valueOf(text); }
nlohmann::json toJson(TunnelStartupStage stage) { return names.toJson(stage); }
TunnelStartupStage tunnelStartupStageFromJson(const nlohmann::json& value, std::string_view field) {
  return names.fromJson(value, field);
}
std::ostream& operator<<(std::ostream& out, TunnelStartupStage stage) { return out << rawValue(stage); }

// running is not settled: a tunnel that is up must be stopped before TunnelStartup::begin accepts
// another.
bool isSettled(TunnelStartupStage stage) {
  return stage == TunnelStartupStage::idle || stage == TunnelStartupStage::stopped ||
         stage == TunnelStartupStage::failed;
}

}  // namespace tovel
