/*
 * Checks the report's JSON form in both directions. The first test pins the exact text written,
 * with unset and with set members, and reads it back. The second feeds texts to the reader and
 * compares either the error's name or the result written out again.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartupReport.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"

namespace tovel {
namespace {

using nlohmann::json;
using Stage = TunnelStartupStage;

// Written in lower case here, while the expected texts have upper case, so the tests notice if the
// conversion is lost.
const halcyra::Uuid attempt = *halcyra::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

TEST(TunnelStartupReport, OptionalMembersOnlyWhenSet) {
  EXPECT_EQ(encodeJson(TunnelStartupReport{}.toJson()), R"({"routesCleared":true,"stage":"idle"})");

  TunnelStartupReport report;
  report.stage = Stage::failed;
  report.failureStage = Stage::waitingForKey;
  report.failure = ConnectionErrorCode{"com.halcyra.tovel.handoff", 1};
  report.cleanupFailure = ConnectionErrorCode{"other", 5};
  report.routesCleared = false;
  // Set to false rather than left unset: the key must still appear in the output.
  report.engineStopped = false;
  report.attempt = attempt;
  EXPECT_EQ(encodeJson(report.toJson()),
            R"({"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cleanupFailure":{"code":5,"domain":"other"},)"
            R"("engineStopped":false,"failure":{"code":1,"domain":"com.halcyra.tovel.handoff"},)"
            R"("failureStage":"waitingForKey","routesCleared":false,"stage":"failed"})");
  // The domains used here survive reading, so the round trip can demand an equal report.
  EXPECT_EQ(TunnelStartupReport::fromJson(report.toJson()), report);
}

TEST(TunnelStartupReport, Reading) {
  struct Case {
    const char* name;
    const char* text;
    // Comparing the rewritten text also shows what reading normalizes, such as a foreign domain
    // that becomes "other" while its code 9 is kept.
    std::string expected;  // the error's name, or the report read, written again
  };
  // The valid texts come first, then those that must be refused. "Idle" differs from a real stage
  // only in letter case.
  const Case cases[] = {
      {"the two required members", R"({"stage":"running","routesCleared":false})",
       R"({"routesCleared":false,"stage":"running"})"},
      {"null is absent and other keys are ignored",
       R"({"stage":"stopped","routesCleared":true,"failure":null,"engineStopped":true,"extra":[1]})",
       R"({"engineStopped":true,"routesCleared":true,"stage":"stopped"})"},
      {"a foreign domain reads as other",
       R"({"stage":"failed","routesCleared":true,"failure":{"domain":"SomeoneElse","code":9}})",
       R"({"failure":{"code":9,"domain":"other"},"routesCleared":true,"stage":"failed"})"},
      {"a lower-case attempt", R"({"stage":"idle","routesCleared":true,"attempt":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})",
       R"({"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","routesCleared":true,"stage":"idle"})"},
      {"no stage", R"({"routesCleared":true})", "DecodingError"},
      {"no routesCleared", R"({"stage":"idle"})", "DecodingError"},
      {"a stage that does not exist", R"({"stage":"Idle","routesCleared":true})", "DecodingError"},
      {"a failure stage that does not exist", R"({"stage":"failed","failureStage":"starting","routesCleared":true})",
       "DecodingError"},
      {"a stage that is not text", R"({"stage":3,"routesCleared":true})", "DecodingError"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    // outcome stays empty if reading throws; thrownBy returns "none" otherwise, and that decides
    // which of the two is compared.
    const auto thrown = testsupport::thrownBy(
        [&] { outcome = encodeJson(TunnelStartupReport::fromJson(json::parse(c.text)).toJson()); });
    EXPECT_EQ(thrown == "none" ? outcome : thrown, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tovel
