/*
 * Checks the text of the connection report against a scripted platform and clock. The tests set up
 * saved profiles, provider replies and failures on the platform, run the report coroutine to its
 * end and compare either the full text or single keys. Absent keys matter as much as present ones,
 * since the report shows many failures just by leaving a key out.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedMessage;
using testsupport::ScriptedReply;
using testsupport::TaskRun;

// Adds the two ways to read a report: as text, for the exact layout, and parsed, for single keys.
class ConnectionReportTest : public testsupport::TunnelClientFixture {
 protected:
  // Expects the coroutine to end without an error. If it gave no text, the empty string returned
  // here makes the parsing in reportJson throw, so the test fails there too.
  std::string report(co::Duration limit = 60s) {
    std::optional<std::string> text;
    const TaskRun result = run(client->connectionReport(), text, limit);
    EXPECT_EQ(result.outcome(), "none");
    return text.value_or("");
  }
  nlohmann::json reportJson() { return nlohmann::json::parse(report()); }
};

TEST_F(ConnectionReportTest, AQuietClientReportsOnlyTheFixedKeysTheExtensionsAndNoProfiles) {
  const auto value = reportJson();
  // nlohmann::json iterates an object in key order, so the expected names are sorted, not listed
  // in the order of insertion.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appBuild", "at", "extensions", "profiles", "readOnly", "version"}));
  EXPECT_EQ(value["profiles"], nlohmann::json::array());
  // 16 min 40 s is 1000 s after the epoch, the wall time the fixture's clock shows here.
  EXPECT_EQ(value["at"], "1970-01-01T00:16:40Z");
  EXPECT_EQ(value["appBuild"], "1");
  platform->bundleVersionValue.reset();
  EXPECT_EQ(reportJson()["appBuild"], "unknown");
}

TEST_F(ConnectionReportTest, AFixedStateIsPrintedPrettyWithSortedKeys) {
  // An unsigned build makes both calls fail with keyUnavailable, which leaves the start error and
  // the preparation error, each with code 16, in the client. The flag is set back before the
  // report is made.
  platform->signedBuild = false;
  ASSERT_EQ(run(client->connect(freshProfile(), progress)).outcome(), "keyUnavailable");
  ASSERT_EQ(run(client->prepare(progress)).outcome(), "keyUnavailable");
  platform->signedBuild = true;
  client->recordServiceError(PlatformError("NSURLErrorDomain", -1001));
  client->setLocalPathSelection(
      LocalPathSelection::make(LocalNetworkObservation{}, LocalPathStage::noPhysicalCandidate, 0, nullptr, std::nullopt));
  platform->installedStates = std::vector<ExtensionState>{
      {.identifier = "com.halcyra.tovel.tunnel", .version = "7", .enabled = true, .awaitingApproval = false,
       .uninstalling = false}};

  // A stopped shop profile whose last connection ended with an error.
  auto& shop = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  // The second error is nested in the first and must come out under "underlyingErrors", not beside
  // it.
  shop.scripted().disconnectError =
      PlatformError("NEVPNConnectionErrorDomain", 12, std::make_shared<PlatformError>("NSPOSIXErrorDomain", 54));
  // A profile without a tunnel provider protocol.
  VpnProfile bare = VpnProfile::make();
  // With no protocol the provider is "unknown" and the version and route keys are missing; as it
  // is no provider session either, "providerStartup" is missing too.
  bare.localizedDescription = "Other";
  platform->addSavedProfile(std::move(bare), "B").scripted().providerSession = false;
  // A connected tunnel of another shop.
  auto& live = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "C");
  live.scripted().setStatus(VpnStatus::connected);
  // Answers for connection C alone. For the others nullopt leaves the reply to the scripted
  // platform, which is why profile A still reports an idle startup.
  platform->replies = [](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
    if (message.connection == "C" && message.command == "state") {
      return ScriptedReply::text(R"({"version":2,"handshake":5,"receivedBytes":1,"sentBytes":2,"transportState":"udp"})");
    }
    if (message.connection == "C" && message.command == "diagnostics") {
      return ScriptedReply::text(R"({"stage":"running","routesCleared":false,"engineStopped":false,"attempt":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})");
    }
    return std::nullopt;
  };
  // False for the other shop's site alone, so the two shop profiles show both values of
  // "kernelRoutesCleared".
  platform->routeCheck = [this](const PairedSite& site) { return site.trust.siteID != other->pairing.trust().siteID; };

  // The whole text is compared, so spacing and key order count. Status 1 belongs to the stopped
  // profiles and 3 to the connected one; the "version" of the state reply does not reappear under
  // "liveTunnel".
  EXPECT_EQ(report(), R"({
  "appBuild" : "1",
  "appLastPreparationError" : {
    "code" : 16,
    "domain" : "TovelCore.TovelError"
  },
  "appLastServiceError" : {
    "code" : -1001,
    "domain" : "NSURLErrorDomain"
  },
  "appLastStartError" : {
    "code" : 16,
    "domain" : "TovelCore.TovelError"
  },
  "at" : "1970-01-01T00:16:40Z",
  "extensions" : [
    {
      "awaitingApproval" : false,
      "build" : "7",
      "enabled" : true,
      "identifier" : "com.halcyra.tovel.tunnel",
      "uninstalling" : false
    }
  ],
  "localPathSelection" : {
    "attempts" : 0,
    "network" : {
      "activeSelfAddress" : false,
      "onlinkMatches" : 0,
      "physicalIPv4Count" : 0,
      "querySucceeded" : false,
      "selectedInterfaceIndex" : 0,
      "unspecifiedMaskFamilies" : 0
    },
    "stage" : "noPhysicalCandidate"
  },
  "profiles" : [
    {
      "deviceKeyReferencePresent" : false,
      "enabled" : true,
      "kernelRoutesCleared" : true,
      "keyHandoff" : "encrypted-session",
      "lastDisconnectError" : {
        "code" : 12,
        "domain" : "NEVPNConnectionErrorDomain",
        "underlyingErrors" : [
          {
            "code" : 54,
            "domain" : "NSPOSIXErrorDomain"
          }
        ]
      },
      "lifecycleVersion" : 2,
      "providerID" : "com.halcyra.tovel.tunnel",
      "providerStartup" : {
        "engineStopped" : true,
        "routesCleared" : true,
        "stage" : "idle"
      },
      "status" : 1
    },
    {
      "deviceKeyReferencePresent" : false,
      "enabled" : false,
      "providerID" : "unknown",
      "status" : 1
    },
    {
      "deviceKeyReferencePresent" : false,
      "enabled" : true,
      "kernelRoutesCleared" : false,
      "keyHandoff" : "encrypted-session",
      "lifecycleVersion" : 2,
      "liveTunnel" : {
        "handshake" : 5,
        "receivedBytes" : 1,
        "sentBytes" : 2,
        "transportState" : "udp"
      },
      "providerID" : "com.halcyra.tovel.tunnel",
      "providerStartup" : {
        "attempt" : "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
        "engineStopped" : false,
        "routesCleared" : false,
        "stage" : "running"
      },
      "status" : 3
    }
  ],
  "readOnly" : true,
  "version" : 1
})");
}

// Both lookups fail at once, to show that the second is still tried after the first and that an
// error key replaces its list instead of standing beside an empty one.
TEST_F(ConnectionReportTest, PartialFailuresBecomeKeysAndTheReportStillCompletes) {
  platform->componentStatesError = std::make_exception_ptr(TovelError(TovelError::staleObservation));
  platform->loadAllError = PlatformError("NEVPNErrorDomain", 5);
  const auto value = reportJson();
  EXPECT_EQ(value["extensionStatusError"], (nlohmann::json{{"domain", "TovelCore.TovelError"}, {"code", 12}}));
  EXPECT_EQ(value["profileStatusError"], (nlohmann::json{{"domain", "NEVPNErrorDomain"}, {"code", 5}}));
  EXPECT_FALSE(value.contains("extensions"));
  EXPECT_FALSE(value.contains("profiles"));
}

TEST_F(ConnectionReportTest, NamesTheProfileFilesThatWerePassedOverAndOnlyThen) {
  // An empty list gives no key at all, so this must be checked before any names are set.
  EXPECT_FALSE(reportJson().contains("skippedProfiles"));
  platform->skipped = {"5B1E0C8A-0000-4000-8000-000000000001.json", "5B1E0C8A-0000-4000-8000-000000000002.json"};
  EXPECT_EQ(reportJson()["skippedProfiles"],
            (nlohmann::json{"5B1E0C8A-0000-4000-8000-000000000001.json", "5B1E0C8A-0000-4000-8000-000000000002.json"}));
}

TEST_F(ConnectionReportTest, ProviderRepliesThatAreLateLongOrFailedLeaveTheirKeysOut) {
  // Each row spoils the diagnostics in another way: silence, a reply after 3 s where 2 s are
  // allowed, a text of 44 + 4950 + 2 = 4996 bytes, and an object without "routesCleared". The
  // startup key is therefore expected in no row. The state reply varies separately: the third row
  // still gets its statistics, so refused diagnostics do not stop the second request.
  const struct {
    const char* name;
    ScriptedReply diagnostics;
    ScriptedReply state;
    bool startup;
    const char* live;
  } cases[] = {
      {"diagnostics never answered", ScriptedReply::never(), ScriptedReply::never(), false, "liveTunnelError"},
      {"diagnostics after 3 s", ScriptedReply::text(R"({"stage":"idle","routesCleared":true})", 3s),
       ScriptedReply::noData(), false, "liveTunnelError"},
      {"diagnostics of 5000 bytes",
       ScriptedReply::text(R"({"stage":"idle","routesCleared":true,"pad":")" + std::string(4950, 'p') + "\"}"),
       ScriptedReply::text(R"({"version":2})"), false, "liveTunnel"},
      {"diagnostics that do not decode", ScriptedReply::text(R"({"stage":"idle"})"), ScriptedReply::text("[]"), false,
       "liveTunnelError"},
  };
  for (const auto& c : cases) {
    // A new platform and client for each row, so that no profile, reply or remembered state of the
    // row before can leak in. The client is rebuilt after the platform because it receives it
    // through its services.
    platform = std::make_shared<testsupport::ScriptedTunnelPlatform>(clock, main.get());
    client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
    platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A").scripted().setStatus(VpnStatus::connected);
    platform->replies = [&c](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      return message.command == "diagnostics" ? c.diagnostics : c.state;
    };
    std::optional<std::string> text;
    const TaskRun result = run(client->connectionReport(), text);
    // Must stop the test here: the lines below dereference the text and the time taken.
    ASSERT_EQ(result.outcome(), "none") << c.name;
    // At most 2 s for the diagnostics and 5 s for the statistics.
    EXPECT_LE(*result.took, 7s) << c.name;
    const auto profile = nlohmann::json::parse(*text)["profiles"][0];
    EXPECT_EQ(profile.contains("providerStartup"), c.startup) << c.name;
    EXPECT_TRUE(profile.contains(c.live)) << c.name;
    // The two flags add up as integers; a sum of 1 means exactly one of the keys is present.
    EXPECT_EQ(profile.contains("liveTunnel") + profile.contains("liveTunnelError"), 1) << c.name;
  }
}

// The startup request does not depend on the status, so a stopped profile still has that key while
// the statistics are not asked for.
TEST_F(ConnectionReportTest, ADisconnectedProfileHasNoLiveTunnelKeys) {
  platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  const auto profile = reportJson()["profiles"][0];
  EXPECT_FALSE(profile.contains("liveTunnel"));
  EXPECT_FALSE(profile.contains("liveTunnelError"));
  EXPECT_TRUE(profile.contains("providerStartup"));
}

TEST_F(ConnectionReportTest, OnlyTheCurrentConfigurationVersionsAreNamed) {
  // Starts from valid settings and changes just the two numbers. The current lifecycle version is
  // 2, so 3 stands for a newer one.
  VpnProfile settings =
      testsupport::ScriptedTunnelPlatform::profileSettings(device.profile(halcyra::Uuid::random()), client->providerID());
  (*settings.protocol->providerConfiguration)["version"] = std::int64_t{2};
  (*settings.protocol->providerConfiguration)["lifecycleVersion"] = std::int64_t{3};
  platform->addSavedProfile(std::move(settings), "A");
  const auto profile = reportJson()["profiles"][0];
  EXPECT_FALSE(profile.contains("keyHandoff"));
  EXPECT_FALSE(profile.contains("lifecycleVersion"));
  // The route check rests on the stored profile, which is still read although neither version
  // matches.
  EXPECT_TRUE(profile.contains("kernelRoutesCleared"));
}

}  // namespace
}  // namespace tovel
