/*
 * Exercises settle(), disconnect() and removeProfiles() against a scripted platform. Each test
 * scripts connection states, route checks and provider replies, runs one task, and then compares
 * its outcome name, the time it took on the test clock, and the recorded messages or events. The
 * outcome "none" means the task ended without an error. The times are exact and tell apart paths
 * with the same error: 0 s is a decision in the first round, 30 s is a settle that ran into its
 * deadline.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedManager;
using testsupport::ScriptedMessage;
using testsupport::ScriptedReply;
using testsupport::StatusStep;
using testsupport::TaskRun;
using ::testing::ElementsAre;

// Settles a single saved profile, "A", directly through settle(), so nothing here requests a stop
// or records a cleanup error.
class SettleTest : public testsupport::TunnelClientFixture {
 protected:
  // A saved profile of the shop whose tunnel has been asked to stop.
  ScriptedManager& stoppedProfile(std::optional<std::int64_t> lifecycle = 2, bool withProfile = true) {
    VpnProfile settings = testsupport::ScriptedTunnelPlatform::profileSettings(device.profile(attempt), client->providerID());
    auto& configuration = *settings.protocol->providerConfiguration;
    // An absent lifecycle removes the key altogether, which settle() must treat like an older
    // version, not like version 2.
    if (lifecycle) {
      configuration["lifecycleVersion"] = *lifecycle;
    } else {
      configuration.erase("lifecycleVersion");
    }
    if (!withProfile) configuration.erase("profile");
    return platform->addSavedProfile(std::move(settings), "A");
  }
  // Taking the first manager is enough because these tests save one profile per platform.
  std::shared_ptr<VpnManager> managerA() { return platform->managers().front(); }

  // Stored in the profile and repeated in the scripted report, so the acknowledgement can be
  // compared with a known identifier.
  const halcyra::Uuid attempt = halcyra::Uuid::random();
};

TEST_F(SettleTest, TheDecisionTable) {
  const std::string A = attempt.upperText();
  // The report's routesCleared is false on purpose. Since the engine has stopped and an attempt is
  // named, settle() must go by the acknowledgement and ignore that field, so the first row
  // succeeds despite it.
  const std::string stoppedEngineDone =
      R"({"stage":"stopped","routesCleared":false,"engineStopped":true,"attempt":")" + A + R"("})";
  const struct {
    const char* name;
    std::optional<std::string> report;  // none: no reply to "diagnostics"
    // Without a value the message is left to the platform's default reply; the rows that do so
    // expect no acknowledgement to be sent.
    std::optional<ScriptedReply> acknowledgement;
    // What the platform's route check returns, independent of the routesCleared member inside the
    // report.
    bool routesPass;
    std::optional<std::int64_t> lifecycle;
    const char* outcome;
    // 0 s when the first round decides, 2 s when the acknowledgement runs into its own time-out,
    // and 30 s when settle() polls to its deadline.
    co::Duration took;
    bool acknowledged;
  } cases[] = {
      {"acknowledged", stoppedEngineDone, ScriptedReply::text(R"({"accepted":true})"), true, 2, "none", 0s, true},
      {"acknowledgement refused", stoppedEngineDone, ScriptedReply::text(R"({"accepted":false})"), true, 2,
       "cleanupRequired", 0s, true},
      {"acknowledgement as text", stoppedEngineDone, ScriptedReply::text(R"({"accepted":"true"})"), true, 2,
       "cleanupRequired", 0s, true},
      {"acknowledgement unanswered", stoppedEngineDone, ScriptedReply::never(), true, 2, "staleObservation", 2s, true},
      {"acknowledgement not JSON", stoppedEngineDone, ScriptedReply::text("yes"), true, 2, "DecodingError", 0s, true},
      {"routes cleared, no engine word", R"({"stage":"stopped","routesCleared":true})", std::nullopt, true, 2, "none",
       0s, false},
      {"routes not cleared, no engine word", R"({"stage":"stopped","routesCleared":false})", std::nullopt, true, 2,
       "cleanupRequired", 0s, false},
      {"idle is terminal", R"({"stage":"idle","routesCleared":true,"engineStopped":true})", std::nullopt, true, 2,
       "none", 0s, false},
      {"failed without attempt", R"({"stage":"failed","routesCleared":true,"engineStopped":true})", std::nullopt,
       true, 2, "none", 0s, false},
      {"cleanup failure while routes remain",
       R"({"stage":"failed","routesCleared":false,"cleanupFailure":{"domain":"NSPOSIXErrorDomain","code":5}})",
       std::nullopt, false, 2, "cleanupRequired", 0s, false},
      {"still running", R"({"stage":"running","routesCleared":false,"engineStopped":false})", std::nullopt, true, 2,
       "cleanupRequired", 30s, false},
      {"still stopping", R"({"stage":"stopping","routesCleared":false,"engineStopped":true})", std::nullopt, true, 2,
       "cleanupRequired", 30s, false},
      {"engine still stopping", R"({"stage":"stopped","routesCleared":true,"engineStopped":false})", std::nullopt,
       true, 2, "cleanupRequired", 30s, false},
      {"kernel routes remain", stoppedEngineDone, std::nullopt, false, 2, "cleanupRequired", 30s, false},
      {"no report, lifecycle 2", std::nullopt, std::nullopt, true, 2, "cleanupRequired", 30s, false},
      {"no report, lifecycle 1", std::nullopt, std::nullopt, true, 1, "none", 0s, false},
      {"no report, no lifecycle", std::nullopt, std::nullopt, true, std::nullopt, "none", 0s, false},
      {"no report, older lifecycle, routes remain", std::nullopt, std::nullopt, false, 1, "cleanupRequired", 30s,
       false},
      {"report that does not decode", R"({"stage":"gone","routesCleared":true})", std::nullopt, true, 1, "none", 0s,
       false},
  };
  // Take "engine still stopping": the stage is settled and the routes are clear, but engineStopped
  // is false, so no branch returns or throws. settle() pauses 100 ms and asks again until 30 s
  // have passed, then fails with cleanupRequired. "Routes not cleared, no engine word" fails with
  // the same error at 0 s, because a report silent about the engine is taken as final.
  for (const auto& c : cases) {
    // A new platform and client for each row keep the message counts and the first manager from
    // carrying over.
    platform = std::make_shared<testsupport::ScriptedTunnelPlatform>(clock, main.get());
    client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
    auto& saved = stoppedProfile(c.lifecycle);
    platform->routeCheck = [&c](const PairedSite&) { return c.routesPass; };
    platform->replies = [&c](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      // A reply without data makes providerMessage() fail, which startupReport() turns into no
      // report. It is not a refused send, so settle() does not decide early because of it.
      if (message.command == "diagnostics") return c.report ? ScriptedReply::text(*c.report) : ScriptedReply::noData();
      if (message.command == "acknowledge-stop" && c.acknowledgement) return c.acknowledgement;
      return std::nullopt;
    };
    const TaskRun result = run(client->settle(managerA()));
    EXPECT_EQ(result.outcome(), c.outcome) << c.name;
    // Asserted before took is dereferenced, since a task that is still running would have no
    // duration to compare.
    ASSERT_TRUE(result.finished()) << c.name;
    EXPECT_EQ(*result.took, c.took) << c.name;
    // Exactly one also shows that a refused, malformed or unanswered acknowledgement ends the
    // settle and is not sent again in another round.
    EXPECT_EQ(countOf("acknowledge-stop A"), c.acknowledged ? 1 : 0) << c.name;
    if (c.acknowledged) {
      // The acknowledgement has to be the last message and to name the attempt taken from the
      // report, in its upper-case text form.
      EXPECT_EQ(saved.scripted().messages.back().json,
                (nlohmann::json{{"command", "acknowledge-stop"}, {"attempt", A}}))
          << c.name;
    }
  }
}

// A provider that is not there at all refuses the send: no report can ever come, so the
// settle does not wait out its deadline for one.
TEST_F(SettleTest, AProviderThatIsNotThereDecidesAtOnceByTheRouteCheck) {
  // The second case expects the platform's own refusal rather than cleanupRequired, because
  // settle() rethrows what startupReport() kept for it.
  const struct {
    const char* name;
    bool routesPass;
    std::string outcome;
  } cases[] = {
      {"routes clear", true, "none"},
      {"routes remain", false, "NSPOSIXErrorDomain " + std::to_string(ECONNREFUSED)},
  };
  for (const auto& c : cases) {
    platform = std::make_shared<testsupport::ScriptedTunnelPlatform>(clock, main.get());
    client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
    // Lifecycle 2 matters here: with a merely missing report it would wait the full 30 s, so
    // finishing at 0 s can only come from the refusal.
    auto& saved = stoppedProfile(2);
    // Makes the send itself fail, as opposed to a message that is delivered and gets no usable
    // reply.
    saved.scripted().sendRefusal = PlatformError(posixErrorDomain, ECONNREFUSED);
    platform->routeCheck = [&c](const PairedSite&) { return c.routesPass; };
    const TaskRun result = run(client->settle(managerA()));
    ASSERT_TRUE(result.finished()) << c.name;
    EXPECT_EQ(result.outcome(), c.outcome) << c.name;
    EXPECT_EQ(*result.took, 0s) << c.name;
  }
}

TEST_F(SettleTest, ARouteCheckThatCannotTellHasNotPassed) {
  // Lifecycle 1 without a report would succeed at once if the route check passed, so the wait
  // below is due to the throwing check alone.
  stoppedProfile(1);
  platform->routeCheck = [](const PairedSite&) -> bool { throw TovelError(TovelError::cleanupRequired); };
  platform->replies = [](const ScriptedMessage&) { return std::optional<ScriptedReply>(ScriptedReply::noData()); };
  const TaskRun result = run(client->settle(managerA()));
  EXPECT_EQ(result.outcome(), "cleanupRequired");
  // The check throws the same error that the deadline does. The full 30 s prove that the exception
  // was swallowed and the check retried, not passed on in the first round.
  EXPECT_EQ(*result.took, 30s);
}

TEST_F(SettleTest, AConnectionThatStaysDisconnectingFailsBeforeAnyReportIsAsked) {
  auto& saved = stoppedProfile();
  // The connection goes down one second after the 30 s deadline, so the first wait fails and the
  // provider is never asked.
  saved.scripted().playStatus({{0ms, VpnStatus::disconnecting}, {31s, VpnStatus::disconnected}});
  const TaskRun result = run(client->settle(managerA()));
  EXPECT_EQ(result.outcome(), "cleanupRequired");
  EXPECT_EQ(*result.took, 30s);
  EXPECT_TRUE(saved.scripted().messages.empty());
}

TEST_F(SettleTest, AProfileWithoutItsTunnelProfileFailsOnceItsConnectionIsDown) {
  auto& saved = stoppedProfile(2, false);
  // The missing tunnel profile is noticed only after the wait for the connection. 1500 ms is a
  // multiple of the 100 ms poll, so the failure comes at exactly that time.
  saved.scripted().playStatus({{0ms, VpnStatus::disconnecting}, {1500ms, VpnStatus::disconnected}});
  const TaskRun result = run(client->settle(managerA()));
  EXPECT_EQ(result.outcome(), "cleanupRequired");
  EXPECT_EQ(*result.took, 1500ms);
  EXPECT_TRUE(saved.scripted().messages.empty());
}

TEST_F(SettleTest, ACancelledSettleEndsAtItsNextSleep) {
  stoppedProfile();
  // Clear routes without a report keep a lifecycle 2 settle polling, which leaves it asleep
  // between rounds when the cancellation arrives.
  platform->replies = [](const ScriptedMessage&) { return std::optional<ScriptedReply>(ScriptedReply::noData()); };
  TaskRun result;
  co::TaskHandle handle = start(client->settle(managerA()), result);
  advance(3s);
  handle.cancel();
  advance(1s, [&] { return result.finished(); });
  EXPECT_EQ(result.outcome(), "tovel.CancellationError 1");
  // The time stays at 3 s: the pending sleep ends with the cancellation, and no further round or
  // deadline follows.
  EXPECT_EQ(*result.took, 3s);
}

// ---- disconnect and removal

class DisconnectTest : public testsupport::TunnelClientFixture {
 protected:
  // ASSERT_EQ returns from this helper only, so a failed connect is reported but does not stop the
  // calling test.
  void connect() { ASSERT_EQ(run(client->connect(freshProfile(), progress)).outcome(), "none"); }
  testsupport::ScriptedConnection& activeConnection() { return platform->managers().back()->scripted(); }
};

TEST_F(DisconnectTest, AConnectedTunnelIsStoppedSettledAndForgottenWithItsStatistics) {
  connect();
  activeConnection().receivedBytes = 300;
  activeConnection().sentBytes = 200;
  auto& earlier = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
  const auto before = client->generation();

  ASSERT_EQ(run(client->disconnect()).outcome(), "none");
  // The new token is what makes an attempt still in progress fail its next check().
  EXPECT_NE(client->generation(), before);
  ASSERT_TRUE(client->lastTunnelBeforeStop());
  auto kept = *client->lastTunnelBeforeStop();
  // The handshake value is checked only for its type and then removed, so that the remaining
  // members can be compared exactly.
  EXPECT_TRUE(kept["handshake"].is_number_integer());
  kept.erase("handshake");
  EXPECT_EQ(kept, (nlohmann::json{{"receivedBytes", 300}, {"sentBytes", 200}, {"transportState", "udp"}}));
  EXPECT_FALSE(client->lastCleanupError());
  EXPECT_FALSE(client->active());
  EXPECT_FALSE(client->profile());
  EXPECT_EQ(activeConnection().status(), VpnStatus::disconnected);
  // The other saved profiles are not visited.
  EXPECT_TRUE(earlier.scripted().messages.empty());
  EXPECT_EQ(earlier.scripted().stops, 0);
}

TEST_F(DisconnectTest, StatisticsAreKeptOnlyFromAConnectedTunnel) {
  // Statistics are requested only in the connected state. In the second case the request is made
  // but fails, and disconnect() must still succeed with nothing kept.
  const struct {
    const char* name;
    VpnStatus status;
    std::optional<ScriptedReply> stateReply;
    bool kept;
  } cases[] = {
      {"connected, statistics read", VpnStatus::connected, std::nullopt, true},
      {"connected, statistics fail", VpnStatus::connected, ScriptedReply::noData(), false},
      {"reasserting", VpnStatus::reasserting, std::nullopt, false},
  };
  for (const auto& c : cases) {
    connect();
    // Set after connect(), so each case starts from a tunnel that is active in the client and
    // differs only in the status disconnect() finds.
    activeConnection().setStatus(c.status);
    platform->replies = [&c](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "state" && c.stateReply) return c.stateReply;
      return std::nullopt;
    };
    ASSERT_EQ(run(client->disconnect()).outcome(), "none") << c.name;
    EXPECT_EQ(client->lastTunnelBeforeStop().has_value(), c.kept) << c.name;
    // Cleared so that the next connect() gets the default replies instead of this case's scripted
    // "state" reply.
    platform->replies = nullptr;
  }
}

TEST_F(DisconnectTest, AFailedSettleKeepsTheActiveTunnelAndRecordsTheFailure) {
  connect();
  const auto active = client->active();
  // Routes that never clear leave the settle to fail after the connection has already been
  // stopped.
  platform->routeCheck = [](const PairedSite&) { return false; };
  const TaskRun result = run(client->disconnect());
  EXPECT_EQ(result.outcome(), "cleanupRequired");
  EXPECT_EQ(client->lastCleanupError(), ConnectionErrorCode::from(TovelError(TovelError::cleanupRequired)));
  // With the tunnel still active, another disconnect() would stop and settle this same manager
  // instead of sweeping all saved profiles.
  EXPECT_EQ(client->active(), active);
  EXPECT_TRUE(client->profile());
  // The statistics were read before the stop, so a failed settle does not lose them.
  EXPECT_TRUE(client->lastTunnelBeforeStop());
}

TEST_F(DisconnectTest, WithoutAnActiveTunnelEverySavedProfileIsStoppedWhenRunningAndSettled) {
  auto& a = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  auto& b = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
  auto& c = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "C");
  b.scripted().setStatus(VpnStatus::connecting);
  c.scripted().setStatus(VpnStatus::disconnecting);
  // Disconnecting does not count as down, so C is asked to stop as well, and its settle polls
  // until the status changes at 400 ms. A is already down and gets no stop.
  c.scripted().playStatus({{0ms, VpnStatus::disconnecting}, {400ms, VpnStatus::disconnected}});
  (void)a;
  ASSERT_EQ(run(client->disconnect()).outcome(), "none");
  std::vector<std::string> visits;
  // The stop and diagnostics events alone give the order of the sweep; other recorded events are
  // left out.
  for (const auto& event : platform->events) {
    if (event.rfind("stop ", 0) == 0 || event.rfind("diagnostics ", 0) == 0) visits.push_back(event);
  }
  // What still runs comes first.
  EXPECT_THAT(visits, ElementsAre("stop B", "diagnostics B", "stop C", "diagnostics C", "diagnostics A"));
  EXPECT_FALSE(client->lastCleanupError());
}

// Two shops with one destination: the route of shop B's running tunnel leads where shop
// A's would, so A's route check passes only once B is down. Every sweep stops and
// settles B before it settles A, saved first.
TEST_F(DisconnectTest, EverySweepSettlesAStoppedTunnelOnlyAfterTheRunningOneIsDown) {
  const struct {
    const char* name;
    // Each entry starts a different operation on the same setup, since all three have to visit the
    // saved profiles in the same order.
    std::function<co::Task<void>(SystemTunnelClient&, const TunnelProfile&)> sweep;
  } cases[] = {
      {"disconnect without an active tunnel", [](SystemTunnelClient& c, const TunnelProfile&) { return c.disconnect(); }},
      {"preparing", [](SystemTunnelClient& c, const TunnelProfile&) { return c.stopPreviousSessions(); }},
      {"connecting shop A", [this](SystemTunnelClient& c, const TunnelProfile& p) { return c.connect(p, progress); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform = std::make_shared<testsupport::ScriptedTunnelPlatform>(clock, main.get());
    client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
    platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
    auto& running = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
    running.scripted().setStatus(VpnStatus::connected);
    // Visiting A first would fail: B would still be connected while A settled, so A's check would
    // not pass and its settle would run to the deadline before B was reached.
    platform->routeCheck = [&running](const PairedSite&) { return isDown(running.scripted().status()); };

    const TaskRun result = run(c.sweep(*client, freshProfile()));
    EXPECT_EQ(result.outcome(), "none");
    // Well below the 30 s deadline, so no settle had to wait for a route that was still in use.
    EXPECT_LT(*result.took, 2s);
    EXPECT_FALSE(client->lastCleanupError());
    std::vector<std::string> visits;
    for (const auto& event : platform->events) {
      if (event.rfind("stop ", 0) == 0 || event.rfind("diagnostics ", 0) == 0) visits.push_back(event);
    }
    EXPECT_THAT(visits, ElementsAre("stop B", "diagnostics B", "diagnostics A"));
  }
}

TEST_F(DisconnectTest, WithoutAnActiveTunnelTheFirstFailedSettleEndsTheSweep) {
  platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
  platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "C");
  // The check fails for B's shop alone. All three are down and keep their saved order, so A
  // settles, B runs to its deadline and throws, and C is never reached.
  platform->routeCheck = [this](const PairedSite& site) { return site.trust.siteID != other->pairing.trust().siteID; };
  const auto before = client->generation();
  EXPECT_EQ(run(client->disconnect()).outcome(), "cleanupRequired");
  // The token changes before the profiles are loaded, so it is renewed even when the sweep fails.
  EXPECT_NE(client->generation(), before);
  EXPECT_EQ(client->lastCleanupError(), ConnectionErrorCode::from(TovelError(TovelError::cleanupRequired)));
  EXPECT_EQ(countOf("diagnostics C"), 0);
}

TEST_F(DisconnectTest, AnUnsignedBuildWithoutAnActiveTunnelTouchesNoProfile) {
  // The profile is connected, so the absence of a stop cannot be explained by a tunnel that was
  // already down.
  platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A").scripted().setStatus(VpnStatus::connected);
  platform->signedBuild = false;
  const auto before = client->generation();
  // An unsigned build skips the sweep and still succeeds here, whereas removeProfiles() throws
  // keyUnavailable.
  ASSERT_EQ(run(client->disconnect()).outcome(), "none");
  EXPECT_NE(client->generation(), before);
  EXPECT_EQ(countOf("load"), 0);
  EXPECT_EQ(platform->managers()[0]->scripted().stops, 0);
}

TEST_F(DisconnectTest, RemovingAShopsProfilesTouchesOnlyItsDecodableOnes) {
  connect();
  const auto active = client->active();
  const auto generation = client->generation();
  auto& otherShopProfile = platform->addSavedProfile(otherShop().profile(halcyra::Uuid::random()), "B");
  // Its settings come from the same shop, but the stored profile is replaced by an empty JSON
  // object. No site can be read from that, so the profile matches no shop and must be skipped.
  VpnProfile broken = testsupport::ScriptedTunnelPlatform::profileSettings(device.profile(halcyra::Uuid::random()),
                                                                            client->providerID());
  (*broken.protocol->providerConfiguration)["profile"] = std::string("{}");
  auto& undecodable = platform->addSavedProfile(std::move(broken), "X");
  auto& second = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A2");

  ASSERT_EQ(run(client->removeProfiles(device.pairing.trust().siteID)).outcome(), "none");
  EXPECT_FALSE(platform->managers()[0]->savedProfile());  // the connected one
  EXPECT_FALSE(second.savedProfile());
  EXPECT_TRUE(otherShopProfile.savedProfile());
  EXPECT_TRUE(undecodable.savedProfile());
  EXPECT_EQ(undecodable.scripted().stops, 0);
  EXPECT_EQ(second.scripted().stops, 1);  // asked to stop whatever its status
  // Removing saved profiles leaves the client's own state alone, even though the active tunnel's
  // profile was among those deleted.
  EXPECT_EQ(client->active(), active);
  EXPECT_TRUE(client->profile());
  EXPECT_EQ(client->generation(), generation);
}

TEST_F(DisconnectTest, RemovalStopsAtAFailedSettleOrRemoval) {
  platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  auto& second = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A2");
  // Only the removal fails, after A has settled. Its error ends the loop, so A2 stays saved.
  platform->managers()[0]->removeError = PlatformError("NEVPNErrorDomain", 5);
  EXPECT_EQ(run(client->removeProfiles(device.pairing.trust().siteID)).outcome(), "NEVPNErrorDomain 5");
  EXPECT_TRUE(second.savedProfile());
  // The settle itself succeeded and cleared the record; an error from the removal is not written
  // there.
  EXPECT_FALSE(client->lastCleanupError());

  platform->managers()[0]->removeError.reset();
  // This time the removal would work but the settle cannot finish, and the profile has to survive
  // because deletion comes after settling.
  platform->routeCheck = [](const PairedSite&) { return false; };
  platform->replies = [](const ScriptedMessage&) { return std::optional<ScriptedReply>(ScriptedReply::noData()); };
  EXPECT_EQ(run(client->removeProfiles(device.pairing.trust().siteID)).outcome(), "cleanupRequired");
  EXPECT_TRUE(platform->managers()[0]->savedProfile());
  EXPECT_TRUE(client->lastCleanupError());
}

TEST_F(DisconnectTest, RemovalNeedsASignedBuild) {
  platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  platform->signedBuild = false;
  EXPECT_EQ(run(client->removeProfiles(device.pairing.trust().siteID)).outcome(), "keyUnavailable");
  // The build is tested before anything is loaded, so the refusal leaves the preferences unread.
  EXPECT_EQ(countOf("load"), 0);
}

}  // namespace
}  // namespace tovel
