/*
 * Converts an observation to JSON and back, with stageNames as the one table for writing, reading
 * and printing a stage. An absent digest is left out on writing and comes back as absent on
 * reading.
 */
#include "TovelMac/ShopAccess/ShopTLSObservation.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CaseNames.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {
namespace {

// A new stage needs a row here and a larger size than 6. Changing a text makes stored observations
// that use the old one unreadable.
constexpr CaseNames<ShopTLSStage, 6> stageNames({{
    {ShopTLSStage::notReached, "notReached"},
    {ShopTLSStage::unexpectedHost, "unexpectedHost"},
    {ShopTLSStage::policyRejected, "policyRejected"},
    {ShopTLSStage::chainRejected, "chainRejected"},
    {ShopTLSStage::leafMismatch, "leafMismatch"},
    {ShopTLSStage::verified, "verified"},
}});

}  // namespace

std::string_view rawValue(ShopTLSStage stage) { return stageNames.nameOf(stage); }
std::ostream& operator<<(std::ostream& out, ShopTLSStage stage) { return out << rawValue(stage); }

nlohmann::json ShopTLSObservation::toJson() const {
  nlohmann::json out = {
      {"stage", stageNames.toJson(stage)},
      {"expectedIssuerSHA256", expectedIssuerSHA256},
      {"expectedLeafSHA256", expectedLeafSHA256},
  };
  if (observedLeafSHA256) out["observedLeafSHA256"] = *observedLeafSHA256;
  return out;
}

ShopTLSObservation ShopTLSObservation::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  // Filled locally, so when a required key throws, the caller never sees a half-read observation.
  ShopTLSObservation observation;
  observation.stage = stageNames.fromJson(reader.required("stage"), "stage");
  observation.expectedIssuerSHA256 = reader.requiredString("expectedIssuerSHA256");
  observation.expectedLeafSHA256 = reader.requiredString("expectedLeafSHA256");
  observation.observedLeafSHA256 = reader.optionalString("observedLeafSHA256");
  return observation;
}

}  // namespace tovel
