/*
 * Checks the answers a client gives without a tunnel: its provider identifier, its record of
 * errors, the signed-build test and the sentences of the connection stages. The fixture supplies
 * the client with a platform, a clock and a secret store, and the tests change the platform's
 * values directly. No test here connects.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

namespace tovel {
namespace {

using Stage = NativeConnectionStage;

class SystemTunnelClientTest : public testsupport::TunnelClientFixture {};

TEST_F(SystemTunnelClientTest, TheProviderIsTheBundleIdentifierWithTunnelOrThePrefixWithout) {
  const struct {
    std::optional<std::string> bundle;
    const char* provider;
  } cases[] = {
      {"com.halcyra.tovel", "com.halcyra.tovel.tunnel"},
      {"x", "x.tunnel"},
      {std::nullopt, "com.halcyra.tovel.tunnel"},
  };
  for (const auto& c : cases) {
    // Set before the client is made, so each case has a client that has seen no other bundle
    // identifier.
    platform->bundleIdentifierValue = c.bundle;
    const SystemTunnelClient fresh({.platform = platform, .clock = &clock, .secrets = secrets});
    EXPECT_EQ(fresh.providerID(), c.provider);
  }
}

// Before any operation each record is empty. Of two recorded service errors the later one replaces
// the earlier, so wrongShop is gone at the end.
TEST_F(SystemTunnelClientTest, AFreshClientHasNothingRecordedAndRecordsTheLastServiceErrorOnly) {
  EXPECT_FALSE(client->lastStartError());
  EXPECT_FALSE(client->lastCleanupError());
  EXPECT_FALSE(client->lastServiceError());
  EXPECT_FALSE(client->lastPreparationError());
  EXPECT_FALSE(client->lastTunnelBeforeStop());
  EXPECT_FALSE(client->localPathSelection());
  EXPECT_FALSE(client->active());
  EXPECT_FALSE(client->profile());

  client->recordServiceError(TovelError(TovelError::wrongShop));
  client->recordServiceError(PlatformError("NSURLErrorDomain", -1001));
  EXPECT_EQ(client->lastServiceError(), (ConnectionErrorCode{"NSURLErrorDomain", -1001}));
}

TEST_F(SystemTunnelClientTest, TheSignedBuildTestIsAskedAnewEachTime) {
  EXPECT_TRUE(client->isSignedBuild());
  // Changed under an existing client: an answer remembered from the first call would still be
  // true.
  platform->signedBuild = false;
  EXPECT_FALSE(client->isSignedBuild());
}

// Reads each pair in both directions, so a sentence changed on one side alone fails.
TEST_F(SystemTunnelClientTest, StagesAreMadeFromTheirExactSentencesOnly) {
  const struct {
    Stage stage;
    const char* text;
  } cases[] = {
      {Stage::checkingComponent, "Checking the Linux VPN component\u2026"},
      {Stage::needsApproval, "Waiting for approval in the system\u2019s authentication prompt\u2026"},
      {Stage::stoppingPrevious, "Finishing the previous VPN session\u2026"},
      {Stage::authorizingKey, "Unlocking this computer\u2019s shop key\u2026"},
      {Stage::savingConfiguration, "Saving the shop\u2019s VPN configuration\u2026"},
      {Stage::startingComponent, "Starting the VPN component\u2026"},
      {Stage::checkingShop, "Checking the encrypted connection to this shop\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawValue(c.stage), c.text);
    EXPECT_EQ(nativeConnectionStage(c.text), c.stage);
  }
  // Near misses give no stage: three dots for the ellipsis character, then a straight apostrophe
  // for the curly one, then a small first letter.
  EXPECT_EQ(nativeConnectionStage("Starting the VPN component..."), std::nullopt);
  EXPECT_EQ(nativeConnectionStage("Saving the shop's VPN configuration\u2026"), std::nullopt);
  EXPECT_EQ(nativeConnectionStage("starting the VPN component\u2026"), std::nullopt);
}

}  // namespace
}  // namespace tovel
