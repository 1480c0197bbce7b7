/*
 * Drives SystemTunnelClient::connect against a scripted platform and a clock that the tests move
 * themselves, so waits of many seconds can be checked to the fraction. A test scripts the
 * provider's replies and the connection's status steps, runs or starts a connect, then reads its
 * outcome, the reported stages and the platform's event list. Table tests mostly keep one client
 * for all their cases, so a later case meets the manager that an earlier one saved. Early failures
 * get a new platform and client for each case.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedMessage;
using testsupport::ScriptedReply;
using testsupport::TaskRun;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Stage = NativeConnectionStage;

long commandsSent(const testsupport::ScriptedConnection& connection, const std::string& command) {
  return std::count_if(connection.messages.begin(), connection.messages.end(),
                       [&](const ScriptedMessage& message) { return message.command == command; });
}

class ConnectAttemptTest : public testsupport::TunnelClientFixture {
 protected:
  // The default limit leaves room for the longest full run here: 15.6 s of asking for an offer and
  // 30 s of a settle that fails.
  TaskRun connect(const TunnelProfile& profile, co::Duration limit = 120s) {
    return run(client->connect(profile, progress), limit);
  }
  // Challenges go unanswered (no reply at all) until `ready` after the first one.
  void challengesUnansweredFor(co::Duration ready) {
    const co::Duration from = clock.continuousNow();
    // Returning nullopt leaves the platform's usual reply in place. ScriptedReply::never makes the
    // client wait out its own timeout.
    platform->replies = [this, from, ready](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "key-challenge" && clock.continuousNow() - from < ready) return ScriptedReply::never();
      return std::nullopt;
    };
  }
};

// startingComponent is expected twice: once before the session is started and once after the key
// has been sealed, just before the envelope is sent.
TEST_F(ConnectAttemptTest, ReportsItsStagesInOrderWithAndWithoutApproval) {
  const struct {
    bool approval;
    std::vector<Stage> stages;
  } cases[] = {
      {false,
       {Stage::checkingComponent, Stage::savingConfiguration, Stage::startingComponent, Stage::authorizingKey,
        Stage::startingComponent, Stage::checkingShop}},
      {true,
       {Stage::checkingComponent, Stage::needsApproval, Stage::savingConfiguration, Stage::startingComponent,
        Stage::authorizingKey, Stage::startingComponent, Stage::checkingShop}},
  };
  for (const auto& c : cases) {
    // The fixture collects stages across runs, so they are cleared for each case.
    stages.clear();
    platform->activationNeedsApproval = c.approval;
    const auto profile = freshProfile();
    const TaskRun result = connect(profile);
    EXPECT_EQ(result.outcome(), "none");
    EXPECT_THAT(stages, ElementsAreArray(c.stages)) << "approval " << c.approval;
    ASSERT_TRUE(client->profile());
    EXPECT_EQ(client->profile()->attempt(), profile.attempt());
    ASSERT_TRUE(client->active());
    EXPECT_EQ(client->active()->connection().status(), VpnStatus::connected);
  }
}

// Follows one profile through the whole path: what is saved, what the start options carry, and the
// order of the platform's calls.
TEST_F(ConnectAttemptTest, WritesTheShopsProfileAndStartsItForTheAttempt) {
  const auto profile = freshProfile();
  ASSERT_EQ(connect(profile).outcome(), "none");

  ASSERT_EQ(platform->managers().size(), 1u);
  auto& manager = *platform->managers()[0];
  ASSERT_TRUE(manager.savedProfile());
  const VpnProfile& saved = *manager.savedProfile();
  EXPECT_EQ(saved.localizedDescription, "Halcyra \u00b7 " + profile.site().configuration.name);
  EXPECT_TRUE(saved.enabled);
  ASSERT_TRUE(saved.protocol);
  EXPECT_EQ(saved.protocol->providerBundleIdentifier, "com.halcyra.tovel.tunnel");
  EXPECT_EQ(saved.protocol->serverAddress, profile.site().configuration.endpointHost);
  EXPECT_EQ(ShopVpnProfile::configurationInteger(saved, "version"), 3);
  EXPECT_EQ(ShopVpnProfile::configurationInteger(saved, "lifecycleVersion"), 2);
  const auto stored = ShopVpnProfile::storedTunnelProfile(saved);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->binding(), profile.binding());

  // The start names the attempt of the profile that the same connect wrote.
  ASSERT_EQ(manager.scripted().starts.size(), 1u);
  EXPECT_EQ(manager.scripted().starts[0], (TunnelStartOptions{.halcyraStart = 1, .attempt = profile.attempt().upperText()}));
  // With nothing saved beforehand there is no stop or settle between load and save. The provider
  // answers its first challenge, so just one appears.
  EXPECT_EQ(platform->events, (std::vector<std::string>{"activate", "load", "save new1", "reload new1", "start new1",
                                                         "key-challenge new1", "key-envelope new1"}));
}

// Three saved profiles: another shop's running tunnel and two idle ones of this shop. Settling
// covers all three, while writing touches only the first that matches the shop.
TEST_F(ConnectAttemptTest, SettlesEveryEarlierTunnelAndReusesTheShopsOwnProfile) {
  auto& otherShop = platform->addSavedProfile(this->otherShop().profile(halcyra::Uuid::random()), "B");
  otherShop.scripted().setStatus(VpnStatus::connected);
  auto& own = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
  auto& ownSecond = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A2");

  const auto profile = freshProfile();
  ASSERT_EQ(connect(profile).outcome(), "none");

  // The running tunnel is stopped, the stopped ones only settled; the shop's first profile is written.
  EXPECT_EQ(countOf("stop B"), 1);
  EXPECT_EQ(countOf("stop A"), 0);
  EXPECT_EQ(countOf("diagnostics A"), 1);
  EXPECT_EQ(countOf("diagnostics A2"), 1);
  EXPECT_EQ(countOf("save A"), 1);
  EXPECT_EQ(countOf("save A2"), 0);
  EXPECT_EQ(platform->managers().size(), 3u);
  // The profiles differ in their attempt ids, so the new id shows which one was overwritten and
  // the old one shows that A2 was left alone.
  EXPECT_EQ(ShopVpnProfile::storedTunnelProfile(*own.savedProfile())->attempt(), profile.attempt());
  EXPECT_NE(ShopVpnProfile::storedTunnelProfile(*ownSecond.savedProfile())->attempt(), profile.attempt());
  EXPECT_EQ(client->active().get(), &own);
  // The order matters as well as the counts: the other shop's tunnel must be down before the new
  // configuration is saved.
  const auto firstSave = std::find(platform->events.begin(), platform->events.end(), "save A");
  EXPECT_LT(std::find(platform->events.begin(), platform->events.end(), "stop B"), firstSave);
}

TEST_F(ConnectAttemptTest, AskesForTheOfferUntilTheProviderIsReady) {
  // Each unanswered challenge takes its 1 s, then 0.2 s of pause: 0, 1.2, ... 6.0 s.
  challengesUnansweredFor(5500ms);
  const auto profile = freshProfile();
  const TaskRun result = connect(profile);
  EXPECT_EQ(result.outcome(), "none");
  // The challenges at 0, 1.2, 2.4, 3.6 and 4.8 s fall inside the silent 5.5 s. The sixth, at 6.0
  // s, is answered.
  EXPECT_EQ(commandsSent(platform->managers()[0]->scripted(), "key-challenge"), 6);
  EXPECT_FALSE(client->lastStartError());
}

// Silence, an empty reply and a refused send all count as "no offer yet", so each must be retried
// until the window closes and end in the same error.
TEST_F(ConnectAttemptTest, AProviderThatNeverOffersIsUnavailableAfterFifteenSeconds) {
  const struct {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"no reply", ScriptedReply::never()},
      {"reply without data", ScriptedReply::noData()},
      {"refused send", ScriptedReply::refused()},
  };
  for (const auto& c : cases) {
    platform->replies = [&c](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "key-challenge") return c.reply;
      return std::nullopt;
    };
    // The event list runs on across the cases, so each case looks only at what was added after
    // this point. The manager new1 is reused in the later ones.
    const auto before = platform->events.size();
    const TaskRun result = connect(freshProfile());
    EXPECT_EQ(result.outcome(), "providerUnavailable") << c.name;
    ASSERT_TRUE(result.finished());
    // Fifteen seconds of asking, then the stop's settle of the tunnel.
    const std::vector<std::string> events(platform->events.begin() + static_cast<long>(before), platform->events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), "key-envelope new1"), 0) << c.name;
    // The stop comes from the failure path. In later cases new1 is already down when the connect
    // begins, so settling it adds no stop.
    EXPECT_EQ(std::count(events.begin(), events.end(), "stop new1"), 1) << c.name;
    EXPECT_EQ(events.back(), "acknowledge-stop new1") << c.name;
    // A range, because the window is tested only between rounds: unanswered challenges end at 15.6
    // s, and the settle comes on top.
    EXPECT_GE(*result.took, 15s) << c.name;
    EXPECT_LT(*result.took, 17s) << c.name;
    EXPECT_EQ(client->lastStartError(), (ConnectionErrorCode{TunnelHandoffFailure::errorDomain(), 1})) << c.name;
    EXPECT_FALSE(client->lastCleanupError()) << c.name;
  }
}

// Only the JSON value true under "accepted" counts; the text "true" and the number 1 do not.
// Replies that are not JSON at all surface as a DecodingError.
TEST_F(ConnectAttemptTest, OnlyAnAcceptedTrueLetsTheConnectGoOn) {
  // This opening is 24 characters and the closing quote and brace are 2, so 4070 fillers give 4096
  // bytes, the longest reply still read. One more filler makes 4097, which is refused although it
  // says true.
  const std::string padded = R"({"accepted":true,"pad":")";
  const struct {
    std::string reply;
    const char* outcome;
  } cases[] = {
      {R"({"accepted":true})", "none"},
      {R"({"accepted":false})", "invalidEnvelope"},
      {R"({"accepted":"true"})", "invalidEnvelope"},
      {R"({"accepted":1})", "invalidEnvelope"},
      {R"({})", "invalidEnvelope"},
      {R"([true])", "invalidEnvelope"},
      {"accepted", "DecodingError"},
      {"", "DecodingError"},
      // Longer than any acceptance is refused, whatever it says.
      {padded + std::string(4096 - padded.size() - 2, 'x') + "\"}", "none"},
      {padded + std::string(4097 - padded.size() - 2, 'x') + "\"}", "invalidEnvelope"},
  };
  for (const auto& c : cases) {
    platform->replies = [this, &c](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command != "key-envelope") return std::nullopt;
      // The provider takes the key as usual; only its answer is replaced.
      platform->managers().back()->scripted().providerReply(message);
      return ScriptedReply::text(c.reply);
    };
    const TaskRun result = connect(freshProfile());
    EXPECT_EQ(result.outcome(), c.outcome) << c.reply.substr(0, 40) << " (" << c.reply.size() << " bytes)";
    // lastStartError must be empty again after a success and set after a failure, whatever the
    // case before it left behind.
    EXPECT_EQ(client->lastStartError().has_value(), std::string(c.outcome) != "none");
  }
}

// Once the tunnel has been seen moving, a disconnect ends the wait with the platform's error, or
// with staleObservation when there is none. The invalid case has no connecting step, as that
// status needs no movement first.
TEST_F(ConnectAttemptTest, ADisconnectAfterConnectingGivesTheLastDisconnectError) {
  const struct {
    std::vector<testsupport::StatusStep> afterKey;
    std::optional<PlatformError> lastError;
    const char* outcome;
  } cases[] = {
      {{{0ms, VpnStatus::connecting}, {800ms, VpnStatus::disconnected}},
       PlatformError("NEVPNConnectionErrorDomain", 12),
       "NEVPNConnectionErrorDomain 12"},
      {{{0ms, VpnStatus::connecting}, {800ms, VpnStatus::disconnected}}, std::nullopt, "staleObservation"},
      {{{0ms, VpnStatus::reasserting}, {300ms, VpnStatus::disconnected}}, std::nullopt, "staleObservation"},
      {{{500ms, VpnStatus::invalid}}, PlatformError("NEVPNErrorDomain", 1), "NEVPNErrorDomain 1"},
  };
  for (const auto& c : cases) {
    // The connection is made by the connect; script it as soon as it exists.
    platform->replies = [this, &c](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      // The challenge serves as the hook because it comes after the manager is made and before the
      // key is accepted, when the status steps begin to play.
      if (message.command == "key-challenge") {
        auto& connection = platform->managers().back()->scripted();
        connection.onKeyAccepted = c.afterKey;
        connection.disconnectError = c.lastError;
      }
      return std::nullopt;
    };
    const TaskRun result = connect(freshProfile());
    EXPECT_EQ(result.outcome(), c.outcome);
    ASSERT_TRUE(result.finished());
    // Far below the 30 s limit, which shows that the status ended the wait and not the deadline.
    EXPECT_LT(*result.took, 5s) << c.outcome;
  }
}

// The status stays disconnected without having been seen connecting, so the wait cannot take it
// for a failure and runs to its deadline.
TEST_F(ConnectAttemptTest, ATunnelThatNeverMovesIsWaitedForThirtySecondsOfTheContinuousClock) {
  // Wall-clock steps during the wait neither cut nor stretch it.
  const struct {
    const char* name;
    std::chrono::seconds wallStep;
  } cases[] = {{"no step", 0s}, {"wall clock back an hour", -3600s}, {"wall clock ahead an hour", 3600s}};
  for (const auto& c : cases) {
    // The tunnel goes down as soon as the key is in, before the wait has seen it connecting.
    platform->replies = [this](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "key-envelope") {
        platform->managers().back()->scripted().onKeyAccepted = {{0ms, VpnStatus::disconnected}};
      }
      return std::nullopt;
    };
    stages.clear();
    TaskRun result;
    // Started and not run to its end, so that the wall clock can be moved in the middle of the
    // wait.
    start(client->connect(freshProfile(), progress), result);
    // The wait begins after the second report of startingComponent.
    advance(60s, [&] { return stages.size() == 5 || result.finished(); });
    // Five stages are checkingComponent, savingConfiguration, startingComponent, authorizingKey
    // and startingComponent again. The sixth, checkingShop, would mean that the tunnel had
    // connected.
    ASSERT_EQ(stages.size(), 5u) << c.name;
    ASSERT_FALSE(result.finished()) << c.name;
    const co::Duration waitBegan = clock.continuousNow();
    clock.setWall(clock.wallNow() + c.wallStep);
    advance(60s, [&] { return result.finished(); });
    // Undoes the step, so that no shift of the wall clock carries over into the next case.
    clock.setWall(clock.wallNow() - c.wallStep);
    EXPECT_EQ(result.outcome(), "staleObservation") << c.name;
    EXPECT_EQ(clock.continuousNow() - waitBegan, 30s) << c.name;
    EXPECT_EQ(stages.back(), Stage::startingComponent) << c.name;
  }
}

// The disconnect takes the generation over from the connect, which must then end without cleaning
// up, or the tunnel would be stopped twice.
TEST_F(ConnectAttemptTest, ADisconnectDuringTheHandOverLeavesTheTunnelToIt) {
  challengesUnansweredFor(1h);
  TaskRun connecting;
  start(client->connect(freshProfile(), progress), connecting);
  // By now challenges have gone out at 0, 1.2 and 2.4 s, so the connect is in the middle of asking
  // and its session has been started.
  advance(2500ms);
  ASSERT_FALSE(connecting.finished());
  auto& connection = platform->managers().back()->scripted();

  TaskRun disconnecting;
  start(client->disconnect(), disconnecting);
  // Both run on the same scripted time, so they are advanced together until each has finished.
  advance(60s, [&] { return connecting.finished() && disconnecting.finished(); });
  EXPECT_EQ(connecting.outcome(), "staleObservation");
  EXPECT_EQ(disconnecting.outcome(), "none");
  // Stopped and settled once, by the disconnect alone.
  EXPECT_EQ(connection.stops, 1);
  EXPECT_EQ(countOf("acknowledge-stop new1"), 1);
  EXPECT_EQ(client->lastStartError(), ConnectionErrorCode::from(TovelError(TovelError::staleObservation)));
  EXPECT_FALSE(client->active());
}

// Two things fail here: the provider makes no offer, and the settle after the stop cannot
// complete. The caller must see the first, while the second shows only in lastCleanupError.
TEST_F(ConnectAttemptTest, AFailedSettleOnTheFailurePathIsRecordedButTheStepsErrorIsThrown) {
  challengesUnansweredFor(1h);
  // A route check that keeps answering false holds the settle until its own time runs out.
  platform->routeCheck = [](const PairedSite&) { return false; };
  const TaskRun result = connect(freshProfile());
  EXPECT_EQ(result.outcome(), "providerUnavailable");
  // The last challenge goes out at 14.4 s and its second and pause end at 15.6 s; then the
  // settle waits its 30 s.
  EXPECT_EQ(*result.took, 15600ms + 30s);
  EXPECT_EQ(client->lastCleanupError(), ConnectionErrorCode::from(TovelError(TovelError::cleanupRequired)));
  // The profile it tried stays the active one.
  EXPECT_TRUE(client->active());
  EXPECT_TRUE(client->profile());
}

// The token is taken before validation, so even a connect that fails without waiting makes the
// running one stale.
TEST_F(ConnectAttemptTest, AProfileThatDoesNotValidateFailsAtOnceYetSupersedesTheRunningAttempt) {
  challengesUnansweredFor(1h);
  TaskRun older;
  start(client->connect(freshProfile(), progress), older);
  advance(2s);
  const auto eventsBefore = platform->events.size();

  auto json = device.profile(halcyra::Uuid::random()).toJson();
  // Puts another shop's bootstrap into this shop's profile, which yields a profile that still
  // parses but does not validate.
  json["bootstrap"] = otherShop().pairing.shop.envelope().toJson();
  const TaskRun invalid = connect(TunnelProfile::fromJson(json), 1s);
  EXPECT_NE(invalid.outcome(), "none");
  // The newer connect must fail for its own reason; staleObservation is what the older one gets.
  EXPECT_NE(invalid.outcome(), "staleObservation");
  EXPECT_EQ(platform->events.size() - eventsBefore <= 1, true);  // at most the older attempt's next challenge

  // The older attempt notices only at its next check, after the current challenge and pause, so it
  // needs a little more time.
  advance(5s, [&] { return older.finished(); });
  EXPECT_EQ(older.outcome(), "staleObservation");
}

// Each case breaks one step up to and including the start of the session, and the error of that
// step must come out unchanged.
TEST_F(ConnectAttemptTest, EarlyFailuresStopNothing) {
  const struct {
    const char* name;
    std::function<void()> script;
    const char* outcome;
  } cases[] = {
      {"unsigned build", [this] { platform->signedBuild = false; }, "keyUnavailable"},
      {"activation fails",
       [this] { platform->activationError = std::make_exception_ptr(TovelError(TovelError::componentActivationTimedOut)); },
       "componentActivationTimedOut"},
      {"preferences unreadable", [this] { platform->loadAllError = PlatformError("NEVPNErrorDomain", 5); },
       "NEVPNErrorDomain 5"},
      {"no provider session", [this] {
         // Of an older lifecycle, so that its settle needs no report.
         auto settings = testsupport::ScriptedTunnelPlatform::profileSettings(device.profile(halcyra::Uuid::random()),
                                                                              client->providerID());
         (*settings.protocol->providerConfiguration)["lifecycleVersion"] = std::int64_t{1};
         // The saved profile belongs to the shop being connected, so the connect reuses this
         // manager and meets the session scripted here. A new manager could not be prepared in
         // advance.
         platform->addSavedProfile(std::move(settings), "A").scripted().providerSession = false;
       }, "invalidConfiguration"},
      {"start refused", [this] {
         // Saved beforehand for the same reason: the refusal has to sit on the connection that the
         // connect will start.
         auto& saved = platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A");
         saved.scripted().startRefusal = PlatformError("NEVPNErrorDomain", 4);
       }, "NEVPNErrorDomain 4"},
  };
  for (const auto& c : cases) {
    // Scripted faults stay on a platform, so each case gets a new one. The script functions read
    // the platform member when called and so act on the new object.
    platform = std::make_shared<testsupport::ScriptedTunnelPlatform>(clock, main.get());
    client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
    c.script();
    const TaskRun result = connect(freshProfile());
    EXPECT_EQ(result.outcome(), c.outcome) << c.name;
    EXPECT_EQ(client->lastStartError().has_value(), true) << c.name;
    for (const auto& manager : platform->managers()) {
      // A start may appear in the record only where the start itself was refused; the other cases
      // fail before reaching it.
      EXPECT_TRUE(manager->scripted().starts.empty() || std::string(c.name) == "start refused") << c.name;
    }
  }
}

// The provider does make its offer here, so the attempt gets as far as sealing before it fails.
TEST_F(ConnectAttemptTest, TheSealedKeyComesFromTheShopsKeyStore) {
  // Without the device key in the shop's store there is nothing to seal.
  secrets = std::make_shared<MemorySecretStore>();
  // The services are handed over at construction, so changing the store needs a new client; the
  // platform is kept.
  client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
  const TaskRun missing = connect(freshProfile());
  EXPECT_EQ(missing.outcome(), "keyUnavailable");
  EXPECT_EQ(countOf("key-envelope new1"), 0);
  // The session was already started when sealing failed, so the failure path has to stop it once.
  EXPECT_EQ(countOf("stop new1"), 1);
}

// Cancels while challenges go unanswered. The retry loop swallows failed challenges, but the
// cancellation must still get out instead of ending as providerUnavailable.
TEST_F(ConnectAttemptTest, CancellingTheConnectEndsItAtItsNextWait) {
  challengesUnansweredFor(1h);
  TaskRun result;
  co::TaskHandle handle = start(client->connect(freshProfile(), progress), result);
  // At 3 s the challenge sent at 2.4 s is still waiting for its reply.
  advance(3s);
  handle.cancel();
  advance(60s, [&] { return result.finished(); });
  EXPECT_EQ(result.outcome(), "tovel.CancellationError 1");
  // A cancellation is recorded like other failures, but under the general domain "other" and not
  // under its own name.
  EXPECT_EQ(client->lastStartError(), (ConnectionErrorCode{"other", 1}));
}

}  // namespace
}  // namespace tovel
