/*
 * Converts the start-up report to JSON and back, and prints it as that JSON. Writing and reading
 * use the same keys, so a change to one side needs the other.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupReport.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"

namespace tovel {

nlohmann::json TunnelStartupReport::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  // Qualified because the member toJson hides the namespace's function of that name inside this
  // method.
  out["stage"] = tovel::toJson(stage);
  if (failureStage) out["failureStage"] = tovel::toJson(*failureStage);
  if (failure) out["failure"] = failure->toJson();
  if (cleanupFailure) out["cleanupFailure"] = cleanupFailure->toJson();
  out["routesCleared"] = routesCleared;
  // Tests whether a value is set, not the value itself, so a known false is still written.
  if (engineStopped) out["engineStopped"] = *engineStopped;
  if (attempt) out["attempt"] = attempt->upperText();
  return out;
}

TunnelStartupReport TunnelStartupReport::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  TunnelStartupReport report;
  report.stage = tunnelStartupStageFromJson(reader.required("stage"), "stage");
  // The reader hands back a null pointer for a missing key, which leaves the member unset.
  if (const auto* stage = reader.optional("failureStage")) {
    report.failureStage = tunnelStartupStageFromJson(*stage, "failureStage");
  }
  if (const auto* failure = reader.optional("failure")) report.failure = ConnectionErrorCode::fromJson(*failure);
  if (const auto* cleanup = reader.optional("cleanupFailure")) {
    report.cleanupFailure = ConnectionErrorCode::fromJson(*cleanup);
  }
  report.routesCleared = reader.requiredBool("routesCleared");
  report.engineStopped = reader.optionalBool("engineStopped");
  report.attempt = reader.optionalUuid("attempt");
  return report;
}

std::ostream& operator<<(std::ostream& out, const TunnelStartupReport& report) {
  return out << encodeJson(report.toJson());
}

}  // namespace tovel
