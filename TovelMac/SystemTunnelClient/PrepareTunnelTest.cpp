/*
 * Runs prepare and its sweep of earlier tunnels against the scripted platform in virtual time.
 * Each test scripts statuses, replies or errors, runs the client's task, then checks its outcome
 * together with the platform's event log and the errors the client recorded. Together they pin
 * down the order of activation and sweep, and what is left untouched when one of them fails or is
 * cancelled.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedMessage;
using testsupport::ScriptedReply;
using testsupport::TaskRun;
using ::testing::ElementsAre;
using Stage = NativeConnectionStage;

class PrepareTunnelTest : public testsupport::TunnelClientFixture {};

TEST_F(PrepareTunnelTest, WithNothingSavedItActivatesAndEndsClean) {
  const auto before = client->generation();
  ASSERT_EQ(run(client->prepare(progress)).outcome(), "none");
  EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent, Stage::stoppingPrevious));
  EXPECT_FALSE(client->lastPreparationError());
  // The sweep renews the generation even when there is no tunnel to stop.
  EXPECT_NE(client->generation(), before);
}

TEST_F(PrepareTunnelTest, StopsOnlyRunningTunnelsAndSettlesEveryOne) {
  auto& down = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  auto& running = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
  running.scripted().setStatus(VpnStatus::connected);
  ASSERT_EQ(run(client->prepare(progress)).outcome(), "none");
  EXPECT_EQ(down.scripted().stops, 0);
  EXPECT_EQ(running.scripted().stops, 1);
  // A was never stopped, yet it is asked for diagnostics too: settling is not limited to tunnels
  // that were running.
  EXPECT_EQ(countOf("diagnostics A"), 1);
  EXPECT_EQ(countOf("diagnostics B"), 1);
  EXPECT_FALSE(client->active());
}

TEST_F(PrepareTunnelTest, AFailingSettleLeavesTheRestAsTheyWere) {
  ASSERT_EQ(run(client->connect(freshProfile(), progress)).outcome(), "none");
  const auto active = client->active();
  auto& second = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
  auto& third = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "C");
  second.scripted().setStatus(VpnStatus::connected);
  // Both must be up, so that the missing stop on C can only come from the sweep ending at B.
  third.scripted().setStatus(VpnStatus::connected);
  // The first (the connected shop) settles; the second's routes never clear.
  platform->routeCheck = [this](const PairedSite& site) { return site.trust.siteID != other->pairing.trust().siteID; };

  const TaskRun result = run(client->prepare(progress));
  EXPECT_EQ(result.outcome(), "cleanupRequired");
  const auto failure = ConnectionErrorCode::from(TovelError(TovelError::cleanupRequired));
  EXPECT_EQ(client->lastCleanupError(), failure);
  // One failure is recorded twice: the settle's cleanup error, and the preparation error when it
  // passes through prepare.
  EXPECT_EQ(client->lastPreparationError(), failure);
  EXPECT_EQ(second.scripted().stops, 1);
  EXPECT_EQ(third.scripted().stops, 0);
  EXPECT_EQ(countOf("diagnostics C"), 0);
  // The connected shop's tunnel has settled by now, but the client forgets it only after a
  // complete sweep.
  EXPECT_EQ(client->active(), active);
  EXPECT_TRUE(client->profile());
}

TEST_F(PrepareTunnelTest, ACancelDuringActivationEndsItBeforeTheSweep) {
  platform->activationTime = 10s;
  TaskRun result;
  co::TaskHandle handle = start(client->prepare(progress), result);
  // Lands the cancel inside the activation, 2 s into its 10 s.
  advance(2s);
  handle.cancel();
  advance(1s, [&] { return result.finished(); });
  EXPECT_EQ(result.outcome(), "tovel.CancellationError 1");
  // The task ends at the moment of the cancel and does not sit out the other 8 s.
  EXPECT_EQ(*result.took, 2s);
  EXPECT_THAT(stages, ElementsAre(Stage::checkingComponent));
  EXPECT_EQ(client->lastPreparationError(), (ConnectionErrorCode{"other", 1}));
  // The sweep begins by loading the profiles, so no load means it never started.
  EXPECT_EQ(countOf("load"), 0);
}

// Covers a failure in the activation as well as ones outside it, such as the profile load that
// opens the sweep.
TEST_F(PrepareTunnelTest, FailuresAreRecordedAsThePreparationError) {
  const struct {
    const char* name;
    std::function<void(testsupport::ScriptedTunnelPlatform&)> script;
    const char* outcome;
  } cases[] = {
      {"unsigned build", [](testsupport::ScriptedTunnelPlatform& p) { p.signedBuild = false; }, "keyUnavailable"},
      {"activation refused",
       [](testsupport::ScriptedTunnelPlatform& p) { p.activationError = std::make_exception_ptr(TovelError(TovelError::componentApprovalRequired)); },
       "componentApprovalRequired"},
      {"preferences unreadable", [](testsupport::ScriptedTunnelPlatform& p) { p.loadAllError = PlatformError("NEVPNErrorDomain", 5); },
       "NEVPNErrorDomain 5"},
  };
  for (const auto& c : cases) {
    // A new platform and client for each case, so an error recorded by one cannot satisfy the
    // check of the next.
    platform = std::make_shared<testsupport::ScriptedTunnelPlatform>(clock, main.get());
    client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
    c.script(*platform);
    EXPECT_EQ(run(client->prepare(progress)).outcome(), c.outcome) << c.name;
    EXPECT_TRUE(client->lastPreparationError()) << c.name;
  }
}

TEST_F(PrepareTunnelTest, ASweepMakesARunningConnectStale) {
  platform->replies = [](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
    // Silence, not a refusal, keeps the connect waiting for its challenge while the sweep starts.
    if (message.command == "key-challenge") return ScriptedReply::never();
    return std::nullopt;
  };
  TaskRun connecting;
  start(client->connect(freshProfile(), progress), connecting);
  advance(2s);
  ASSERT_FALSE(connecting.finished());
  // Later challenges get the provider's answer again; the one already dropped stays unanswered.
  platform->replies = nullptr;
  TaskRun preparing;
  start(client->stopPreviousSessions(), preparing);
  advance(40s, [&] { return connecting.finished() && preparing.finished(); });
  // The connect fails because the generation moved on under it, while the sweep itself ends
  // without an error.
  EXPECT_EQ(connecting.outcome(), "staleObservation");
  EXPECT_EQ(preparing.outcome(), "none");
  EXPECT_FALSE(client->active());
}

}  // namespace
}  // namespace tovel
