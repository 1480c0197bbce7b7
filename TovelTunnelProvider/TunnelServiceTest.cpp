// The service in-process, with an engine and interfaces of the test's own.
#include "TovelTunnelProvider/TunnelService.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"
#include "common/Base64.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {
namespace {

using namespace std::chrono_literals;

// The literals are parsed once at static initialisation and dereferenced without a check, so an
// edited one must still be a valid UUID.
const halcyra::Uuid profileID = *halcyra::Uuid::parse("0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E");
const halcyra::Uuid otherProfileID = *halcyra::Uuid::parse("1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");
const halcyra::Uuid attemptA = *halcyra::Uuid::parse("5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D");
const halcyra::Uuid attemptB = *halcyra::Uuid::parse("6B7C8D9E-0F1A-4B2C-9D3E-4F5A6B7C8D9E");
// Both uids are handed to the service as plain arguments; the test process does not run as either
// of them.
constexpr uid_t user = 1000;
constexpr uid_t otherUser = 1001;
// The service's start group, of which both users above are members.
constexpr gid_t startGroup = 4242;

// Count of the fake interfaces now alive, under a mutex of its own. It is held by shared_ptr from
// the network and from every interface, so an interface destroyed late still has a counter to
// lower.
struct Interfaces {
  std::mutex mutex;
  int open = 0;
};

class FakeInterface final : public TunnelInterface {
 public:
  // The descriptor is a real one on /dev/null, so whoever asks for it gets a number the kernel
  // knows, without a tunnel device or the rights to make one. Construction counts as opening.
  explicit FakeInterface(std::shared_ptr<Interfaces> interfaces)
      : interfaces_(std::move(interfaces)), descriptor_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {
    std::lock_guard lock(interfaces_->mutex);
    ++interfaces_->open;
  }
  // Destruction is the only way an interface counts as closed. The body runs before the members
  // go, so the count falls just before descriptor_ is destroyed, and interfaces_ still keeps the
  // mutex alive for the lock.
  ~FakeInterface() override {
    std::lock_guard lock(interfaces_->mutex);
    --interfaces_->open;
  }
  int descriptor() const override { return descriptor_.get(); }
  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<Interfaces> interfaces_;
  halcyra::FileDescriptor descriptor_;
  std::string name_ = "utun9";
};

class FakeNetwork final : public TunnelNetwork {
 public:
  // Public so that a test can read how many interfaces are open; 0 after a stop means that the
  // service let go of each one it was given.
  std::shared_ptr<Interfaces> interfaces = std::make_shared<Interfaces>();
  std::unique_ptr<TunnelInterface> open(const TunnelNetworkSettings&) override {
    return std::make_unique<FakeInterface>(interfaces);
  }
};

// What the kernel is made to hold of a stopped tunnel, and besides the service's own.
class FakeLeftovers final : public TunnelLeftovers {
 public:
  // Atomic because a test sets the flags from its own thread while the service may be asking from
  // its worker. Both begin as false, which stands for a kernel that holds nothing.
  std::atomic<bool> ofProfile = false;
  std::atomic<bool> interfaces = false;
  // The answer is the same whichever profile is asked about, so a test that sets ofProfile sets it
  // for all of them.
  bool of(const TunnelProfile&) override { return ofProfile; }
  bool otherInterfaces(const std::optional<std::string>&) override { return interfaces; }
};

// An engine without any tunnel behind it: its two results are set by a test before the step that
// reads them, and its settings tell afterwards what it was asked to run.
class FakeEngine final : public ProviderEngine {
 public:
  // A positive result lets the tunnel reach connected; a negative one is a refusal, and the
  // service passes it on as the error's code, so -5 here is read back as code -5.
  std::int32_t startResult = 1;
  bool stopSucceeds = true;
  // One entry for each start that got as far as the engine. Its size therefore shows whether a
  // start was held back before that point.
  std::vector<std::string> settings;
  std::int32_t start(const EngineTransport&, const std::string& text, int) override {
    settings.push_back(text);
    return startResult;
  }
  bool stop(std::int32_t) override { return stopSucceeds; }
  // Fixed figures, all different, so that a mix-up between fields shows: the "state" reply has to
  // carry 5 as handshake and 7 as sentBytes.
  std::optional<nlohmann::json> statistics(std::int32_t) override {
    return nlohmann::json{{"lastHandshake", 5}, {"receivedBytes", 6}, {"sentBytes", 7}, {"transportState", "udp"}};
  }
};

// Runs a real TunnelService on fakes. A test starts a profile, hands over the key that the start
// waits for, and follows progress through the statuses that the watcher collects. What the worker
// reports is shared with the test thread under `mutex`, and `changed` wakes the waits in
// reaches().
class TunnelServiceTest : public ::testing::Test {
 protected:
  TunnelServiceTest() {
    TunnelService::Dependencies dependencies;
    dependencies.identity = {"com.halcyra.tovel.tunnel", "7"};
    dependencies.engine = engine;
    dependencies.network = network;
    dependencies.leftovers = leftovers;
    dependencies.startGroup = startGroup;
    // Called in place of ending the process, which would take the test down with it. It notes the
    // number of open interfaces at that very moment, so a later close cannot hide a wrong order.
    dependencies.engineStopFailed = [this] {
      std::lock_guard lock(mutex);
      interfacesOpenAtExit = network->interfaces->open;
      changed.notify_all();
    };
    service = std::make_unique<TunnelService>(std::move(dependencies));
    // Watching as uid 0 lets the fixture hear of the profiles of every user in these tests, not
    // just those of one.
    service->watch(0, [this](const StatusEvent& event) {
      std::lock_guard lock(mutex);
      statuses.push_back(event.status);
      changed.notify_all();
    });
  }

  // The caller is given the start group, so the group check passes and a test sees what comes
  // after it. A refusal is thrown from here; a start that was taken on and then failed shows as a
  // disconnected status with an error instead.
  void start(const TunnelProfile& profile, uid_t caller = user, const halcyra::Uuid& id = profileID) {
    service->start(Caller{caller, {startGroup}, caller}, {{"profileID", id.upperText()},
                          {"providerConfiguration",
                           providerConfigurationToJson(testsupport::providerConfigurationFor(profile))},
                          {"options", providerConfigurationToJson(testsupport::startOptionsFor(profile))}});
  }

  // A missing reply becomes JSON null, which compares unequal to any expected object, so the test
  // fails at the comparison. Refusals pass through as exceptions for refusedWith() to catch.
  nlohmann::json message(const nlohmann::json& body, uid_t caller = user, const halcyra::Uuid& id = profileID) {
    const auto reply = service->message(caller, id, encodeJsonBytes(body));
    return reply ? parseJson(*reply) : nlohmann::json(nullptr);
  }

  // Takes two messages: the challenge, bound to this profile, yields an offer, and the key is
  // sealed to that offer and sent back. It needs a start of the same profile before it, and
  // without it the tunnel stays at connecting.
  void handOverKey(const TunnelProfile& profile, uid_t caller = user, const halcyra::Uuid& id = profileID) {
    // Asks the service directly and not through message(), because the offer is wanted as the raw
    // bytes that seal() takes.
    const auto offer = service->message(
        caller, id, encodeJsonBytes({{"command", "key-challenge"}, {"binding", TunnelKeyHandoff::binding(profile)}}));
    ASSERT_TRUE(offer);
    const auto envelope = TunnelKeyHandoff::seal(device.privateKey.bytes(), profile, *offer);
    EXPECT_EQ(message({{"command", "key-envelope"}, {"envelope", halcyra::base64Encode(envelope)}}, caller, id),
              nlohmann::json({{"accepted", true}}));
  }

  // A start that the service takes on and then ends, for a stop not cleaned up.
  bool startEndsInCleanupRequired(const TunnelProfile& profile, uid_t caller, const halcyra::Uuid& id) {
    {
      // Without this the disconnected of an earlier run would still be the last status, and the
      // wait below could return before the new start had done anything.
      std::lock_guard lock(mutex);
      statuses.clear();
    }
    start(profile, caller, id);
    // A timeout becomes nullopt, which is not equal to the expected error, so it counts as false
    // like any other outcome.
    const auto error = reaches(VpnStatus::disconnected) ? service->lastDisconnectError(caller, id) : std::nullopt;
    return error == serviceErrorToJson(TovelError(TovelError::cleanupRequired));
  }

  // A tunnel of the profile that connected and stopped, its stop not yet acknowledged.
  void runAndStop(const TunnelProfile& profile, uid_t caller, const halcyra::Uuid& id) {
    {
      std::lock_guard lock(mutex);
      statuses.clear();
    }
    start(profile, caller, id);
    handOverKey(profile, caller, id);
    // A failed ASSERT leaves this helper and not the test that called it; the test goes on to its
    // own checks.
    ASSERT_TRUE(reaches(VpnStatus::connected));
    service->stop(caller, id);
    ASSERT_TRUE(reaches(VpnStatus::disconnected));
  }

  // Statuses arrive from the service's worker; waits until the last one is `status`.
  bool reaches(VpnStatus status) {
    std::unique_lock lock(mutex);
    // The condition is tested under the lock before the first wait, so a status that came earlier
    // is not missed. Since just the last one is compared, a status that was quickly followed by
    // another can go unseen. After ten seconds the result is false.
    return changed.wait_for(lock, 10s, [&] { return !statuses.empty() && statuses.back() == status; });
  }

  testsupport::HandoffTestDevice device{2};
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeLeftovers> leftovers = std::make_shared<FakeLeftovers>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VpnStatus> statuses;
  // Empty until the service reports a failed engine stop, which tells "not called" from "called
  // with 0 open".
  std::optional<int> interfacesOpenAtExit;
  // Declared last, hence destroyed first: its watcher and its engineStopFailed callback use the
  // mutex, the condition variable and the lists above, which have to outlive it.
  std::unique_ptr<TunnelService> service;
};

TEST_F(TunnelServiceTest, ARefusedEngineStartClosesTheInterfaceAndLeavesAStopToAcknowledge) {
  engine->startResult = -5;
  start(device.profile(attemptA));
  handOverKey(device.profile(attemptA));
  ASSERT_TRUE(reaches(VpnStatus::disconnected));
  // The whole sequence is compared, so a connected reported before the engine had agreed would
  // fail here.
  EXPECT_EQ(statuses, (std::vector{VpnStatus::connecting, VpnStatus::disconnected}));
  EXPECT_EQ(network->interfaces->open, 0);
  const auto error = service->lastDisconnectError(user, profileID);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["domain"], "com.halcyra.tovel.engine");
  EXPECT_EQ((*error)["code"], -5);

  const auto report = message({{"command", "diagnostics"}});
  EXPECT_EQ(report["stage"], "failed");
  EXPECT_EQ(report["failureStage"], "startingEngine");
  // True although the engine refused to start: nothing of it runs, so nothing stands in the way of
  // the acknowledgement below.
  EXPECT_EQ(report["engineStopped"], true);
  // The failed attempt counts as a stop too. Left unacknowledged, it would end the next start of
  // this profile with cleanupRequired.
  EXPECT_EQ(message({{"command", "acknowledge-stop"}, {"attempt", attemptA.upperText()}}),
            nlohmann::json({{"accepted", true}}));

  // The settings text held the key: the engine saw it, and a new attempt starts cleanly.
  ASSERT_EQ(engine->settings.size(), 1u);
  EXPECT_NE(engine->settings[0].find("private_key="), std::string::npos);
  engine->startResult = 2;
  start(device.profile(attemptB));
  handOverKey(device.profile(attemptB));
  // The list was not cleared, but its last entry from the first attempt is disconnected, so only
  // the new attempt can satisfy this wait.
  EXPECT_TRUE(reaches(VpnStatus::connected));
}

TEST_F(TunnelServiceTest, AFailedEngineStopReportsAndEndsTheProcessOnlyOnceTheInterfaceIsClosed) {
  start(device.profile(attemptA));
  handOverKey(device.profile(attemptA));
  ASSERT_TRUE(reaches(VpnStatus::connected));
  const auto state = message({{"command", "state"}});
  EXPECT_EQ(state["version"], 2);
  EXPECT_EQ(state["handshake"], 5);
  EXPECT_EQ(state["sentBytes"], 7);

  // Set once the tunnel is up and before stop() is called, since the engine's answer is read while
  // the stop is carried out.
  engine->stopSucceeds = false;
  service->stop(user, profileID);
  ASSERT_TRUE(reaches(VpnStatus::disconnected));
  {
    std::unique_lock lock(mutex);
    // The disconnected status and the callback are separate events, so the first does not prove
    // that the second has come; hence a wait of its own.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return interfacesOpenAtExit.has_value(); }));
    EXPECT_EQ(*interfacesOpenAtExit, 0);
  }
  const auto report = message({{"command", "diagnostics"}});
  EXPECT_EQ(report["stage"], "failed");
  EXPECT_TRUE(report.contains("cleanupFailure"));
  // The same message is accepted after an engine that stopped. Here the engine may still be
  // running, so the application must not be told that all is settled.
  EXPECT_EQ(message({{"command", "acknowledge-stop"}, {"attempt", attemptA.upperText()}}),
            nlohmann::json({{"accepted", false}}));
  // Nothing starts again in this process.
  start(device.profile(attemptB));
  ASSERT_TRUE(reaches(VpnStatus::disconnected));
  EXPECT_EQ((*service->lastDisconnectError(user, profileID))["domain"], "TovelCore.TovelError");
}

TEST_F(TunnelServiceTest, StartsThatAreNotTheApplicationsOrNotOfThisFormStartNothing) {
  const auto profile = device.profile(attemptA);
  // Each case spoils one thing in an otherwise good pair of configuration and options, and the
  // expected error domain shows which check caught it.
  struct Case {
    const char* name;
    ProviderConfiguration configuration;
    ProviderConfiguration options;
    const char* domain;
  };
  auto textVersion = testsupport::providerConfigurationFor(profile);
  textVersion["version"] = std::string("3");
  // The options name attempt B while the configuration is that of attempt A: the two have to
  // agree.
  auto otherAttempt = testsupport::startOptionsFor(profile);
  otherAttempt["attempt"] = attemptB.upperText();
  auto noMarker = testsupport::startOptionsFor(profile);
  noMarker.erase("HalcyraStart");
  const Case cases[] = {
      {"version as text", textVersion, testsupport::startOptionsFor(profile), "TovelCore.TovelError"},
      {"attempt of another profile", testsupport::providerConfigurationFor(profile), otherAttempt,
       "TovelCore.TovelError"},
      {"not started by the application", testsupport::providerConfigurationFor(profile), noMarker,
       "com.halcyra.tovel.handoff"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    {
      std::lock_guard lock(mutex);
      statuses.clear();
    }
    service->start(Caller{user, {startGroup}, user}, {{"profileID", profileID.upperText()},
                          {"providerConfiguration", providerConfigurationToJson(testCase.configuration)},
                          {"options", providerConfigurationToJson(testCase.options)}});
    // Such starts are not thrown back at the caller. They are taken on and end as disconnected,
    // with the reason kept for lastDisconnectError().
    EXPECT_TRUE(reaches(VpnStatus::disconnected));
    EXPECT_EQ((*service->lastDisconnectError(user, profileID))["domain"], testCase.domain);
    EXPECT_EQ(network->interfaces->open, 0);
  }
  // Checked once after the loop, as the list gathers the starts of all cases.
  EXPECT_TRUE(engine->settings.empty());
}

// True for a refusal with exactly this code. No exception, another domain or another code gives
// false, and an exception of another type passes through and fails the test.
bool refusedWith(const std::function<void()>& call, std::int64_t code) {
  try {
    call();
  } catch (const PlatformError& error) {
    return error.domain() == ServiceRefusal::domain && error.code() == code;
  }
  return false;
}

// After a restart the service holds nothing, yet the application settles every saved
// profile: the answer has to come at once and say whether anything is left.
TEST_F(TunnelServiceTest, AProfileNeverStartedHereIsReportedStoppedOnceTheKernelHoldsNoTunnel) {
  struct Case {
    const char* name;
    bool otherInterfaces;
    nlohmann::json report;
  };
  const Case cases[] = {
      {"nothing left", false, {{"stage", "idle"}, {"routesCleared", true}, {"engineStopped", true}}},
      {"a tunnel interface left", true, {{"stage", "idle"}, {"routesCleared", false}, {"engineStopped", true}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    leftovers->interfaces = testCase.otherInterfaces;
    EXPECT_EQ(message({{"command", "diagnostics"}}, otherUser, otherProfileID), testCase.report);
    // The attempt is unknown to the service, yet it is accepted when nothing is left:
    // otherInterfaces false gives accepted true, and true gives false, in step with routesCleared
    // above.
    EXPECT_EQ(message({{"command", "acknowledge-stop"}, {"attempt", attemptA.upperText()}}, otherUser, otherProfileID),
              nlohmann::json({{"accepted", !testCase.otherInterfaces}}));
  }
  // Nothing else is answered for a profile without a tunnel here.
  EXPECT_TRUE(refusedWith([&] { message({{"command", "state"}}, otherUser, otherProfileID); },
                          ServiceRefusal::configurationUnknown));
  // An unknown profile has no error to tell, and this is not a refusal. The test of the kept
  // records counts on that difference.
  EXPECT_EQ(service->lastDisconnectError(otherUser, otherProfileID), std::nullopt);
}

TEST_F(TunnelServiceTest, OneUsersAttemptIsNeitherVisibleNorChangeableByAnother) {
  const auto profileA = device.profile(attemptA);
  runAndStop(profileA, user, profileID);
  // routesCleared stays false until the stop is acknowledged, even though the engine has stopped.
  const nlohmann::json unacknowledged = {{"stage", "stopped"},
                                         {"routesCleared", false},
                                         {"engineStopped", true},
                                         {"attempt", attemptA.upperText()}};
  ASSERT_EQ(message({{"command", "diagnostics"}}), unacknowledged);

  const auto acknowledge = nlohmann::json{{"command", "acknowledge-stop"}, {"attempt", attemptA.upperText()}};
  EXPECT_TRUE(refusedWith([&] { message({{"command", "diagnostics"}}, otherUser, profileID); },
                          ServiceRefusal::permissionDenied));
  EXPECT_TRUE(refusedWith([&] { message(acknowledge, otherUser, profileID); }, ServiceRefusal::permissionDenied));
  EXPECT_TRUE(refusedWith([&] { service->lastDisconnectError(otherUser, profileID); },
                          ServiceRefusal::permissionDenied));
  // Nor can he start under the owner's identifier.
  EXPECT_TRUE(refusedWith([&] { start(device.profile(attemptB), otherUser, profileID); },
                          ServiceRefusal::permissionDenied));

  // His own profile's start-up knows nothing of the owner's attempt.
  const auto profileB = device.profile(attemptB);
  // Attempt A is still unacknowledged here. It does not hold this start back, because the fake
  // kernel reports nothing left of it.
  runAndStop(profileB, otherUser, otherProfileID);
  const auto report = message({{"command", "diagnostics"}}, otherUser, otherProfileID);
  EXPECT_EQ(report["attempt"], attemptB.upperText());
  // This names attempt A for a profile whose last attempt is B. An acknowledgement counts for the
  // attempt it names, so it is turned down and A's record is untouched.
  EXPECT_EQ(message(acknowledge, otherUser, otherProfileID), nlohmann::json({{"accepted", false}}));

  // The owner's report is as he left it, and his acknowledgement still counts; root sees it too.
  EXPECT_EQ(message({{"command", "diagnostics"}}, 0, profileID), unacknowledged);
  EXPECT_EQ(message(acknowledge), nlohmann::json({{"accepted", true}}));
}

TEST_F(TunnelServiceTest, AnotherProfilesUnacknowledgedStopHoldsBackAStartOnlyWhileItsTunnelIsLeftInTheKernel) {
  runAndStop(device.profile(attemptA), user, profileID);
  leftovers->ofProfile = true;
  EXPECT_TRUE(startEndsInCleanupRequired(device.profile(attemptB), otherUser, otherProfileID));

  leftovers->ofProfile = false;
  // The start that was just held back needs no acknowledgement of its own, or this run of the same
  // profile could not connect.
  runAndStop(device.profile(attemptB), otherUser, otherProfileID);
  // The cleanupRequired of the held-back start is gone after a run that ended well.
  EXPECT_EQ(service->lastDisconnectError(otherUser, otherProfileID), std::nullopt);
  // The profile's own unacknowledged stop still holds back its own next start.
  EXPECT_TRUE(startEndsInCleanupRequired(device.profile(attemptA), user, profileID));
}

TEST_F(TunnelServiceTest, AFailedEngineStopHoldsBackTheStartOfEveryProfile) {
  start(device.profile(attemptA));
  handOverKey(device.profile(attemptA));
  ASSERT_TRUE(reaches(VpnStatus::connected));
  engine->stopSucceeds = false;
  service->stop(user, profileID);
  ASSERT_TRUE(reaches(VpnStatus::disconnected));
  // The fake kernel reports nothing left, so it is the failed engine stop alone that holds back
  // another user's profile.
  EXPECT_TRUE(startEndsInCleanupRequired(device.profile(attemptB), otherUser, otherProfileID));
  // The one entry is attempt A's: the second start ended before it came to the engine.
  EXPECT_EQ(engine->settings.size(), 1u);
}

// A tunnel changes every user's routes: starting one is for root and the start group.
TEST_F(TunnelServiceTest, OnlyRootAndMembersOfTheStartGroupMayStartATunnel) {
  struct Case {
    const char* name;
    Caller caller;
    bool starts;
  };
  const Case cases[] = {
      {"root without groups", {0, {}, 0}, true},
      {"a member by a supplementary group", {user, {100, startGroup}, user}, true},
      {"a member by the primary group", {user, {startGroup}, user}, true},
      {"no member", {user, {100, 4243}, user}, false},
  };
  const auto profile = device.profile(attemptA);
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new identifier for each case, so that neither the owner nor the unacknowledged stop of the
    // case before can decide this one.
    const auto id = halcyra::Uuid::random();
    const nlohmann::json request = {
        {"profileID", id.upperText()},
        {"providerConfiguration", providerConfigurationToJson(testsupport::providerConfigurationFor(profile))},
        {"options", providerConfigurationToJson(testsupport::startOptionsFor(profile))}};
    if (!testCase.starts) {
      EXPECT_TRUE(refusedWith([&] { service->start(testCase.caller, request); }, ServiceRefusal::startNotAuthorised));
      // Nothing was taken on: the profile is as unknown as before.
      EXPECT_EQ(message({{"command", "diagnostics"}}, testCase.caller.uid, id),
                nlohmann::json({{"stage", "idle"}, {"routesCleared", true}, {"engineStopped", true}}));
      continue;
    }
    {
      std::lock_guard lock(mutex);
      statuses.clear();
    }
    service->start(testCase.caller, request);
    // No key is handed over, so the tunnel waits at connecting, and the stop below has to end it
    // from there.
    EXPECT_TRUE(reaches(VpnStatus::connecting));
    // Root may stop a profile whoever started it, so one call serves all cases.
    service->stop(0, id);
    EXPECT_TRUE(reaches(VpnStatus::disconnected));
  }
}

// Each start is taken on and ends at once (it is not the application's) and leaves a
// record with an error; root counts the records by those errors.
TEST_F(TunnelServiceTest, StartUpRecordsAreBoundedPerAccountWhateverUidsItTakesAndInAll) {
  // The options carry an attempt but no "HalcyraStart", so the start ends with an error before it
  // needs a key or the engine.
  const auto startEndingAtOnce = [&](const Caller& caller, const halcyra::Uuid& id) {
    service->start(caller, {{"profileID", id.upperText()},
                            {"providerConfiguration", nlohmann::json::object()},
                            {"options", providerConfigurationToJson({{"attempt", attemptA.upperText()}})}});
  };
  // Asks as root, who may read every profile. A dropped record gives nullopt and not a refusal, so
  // it is simply not counted.
  const auto kept = [&](const std::vector<halcyra::Uuid>& ids) {
    return std::count_if(ids.begin(), ids.end(),
                         [&](const halcyra::Uuid& id) { return service->lastDisconnectError(0, id).has_value(); });
  };

  // One member's uids of a user namespace, two profiles each.
  std::vector<halcyra::Uuid> members;
  // 300 uids with two profiles each make 600 starts, all with `user` as the caller's last field.
  // The bound goes by that field: counted by uid, two records each would have kept all 600.
  for (uid_t inner = 0; inner < 300; ++inner) {
    for (int i = 0; i < 2; ++i) {
      members.push_back(halcyra::Uuid::random());
      startEndingAtOnce(Caller{200000 + inner, {startGroup}, user}, members.back());
    }
  }
  EXPECT_EQ(kept(members), TunnelService::recordsKeptPerAccount);
  // His newest are the ones kept, and each stays its own uid's.
  const auto newest = std::vector(members.end() - TunnelService::recordsKeptPerAccount, members.end());
  EXPECT_EQ(kept(newest), TunnelService::recordsKeptPerAccount);
  // The last start came from uid 200000 + 299. Its neighbour 200298 shares the account and the
  // bound, but may not read the record.
  EXPECT_TRUE(service->lastDisconnectError(200299, members.back()).has_value());
  EXPECT_TRUE(refusedWith([&] { service->lastDisconnectError(200298, members.back()); },
                          ServiceRefusal::permissionDenied));

  // Accounts enough to fill the table: the oldest records go first, whoever made them.
  std::vector<halcyra::Uuid> others;
  // Four accounts each fill their own share, which must together be at least recordsKept for the
  // members' records to be pushed out entirely.
  for (uid_t account = 3000; account < 3004; ++account) {
    for (std::size_t i = 0; i < TunnelService::recordsKeptPerAccount; ++i) {
      others.push_back(halcyra::Uuid::random());
      startEndingAtOnce(Caller{account, {startGroup}, account}, others.back());
    }
  }
  EXPECT_EQ(kept(members) + kept(others), TunnelService::recordsKept);
  EXPECT_EQ(kept(others), TunnelService::recordsKept);
  EXPECT_EQ(kept(members), 0);
}

// What root does to a member's profile stays the member's: he reads, acknowledges and
// hears of it as of his own.
TEST_F(TunnelServiceTest, ARootStartOfAMembersProfileStaysTheMembers) {
  runAndStop(device.profile(attemptA), user, profileID);
  // Needed before root's start: an unacknowledged stop holds back the profile's next start.
  ASSERT_EQ(message({{"command", "acknowledge-stop"}, {"attempt", attemptA.upperText()}}),
            nlohmann::json({{"accepted", true}}));
  // Filled from the watcher under the fixture's mutex, so the wait further down can use the same
  // condition variable.
  std::vector<VpnStatus> heard;
  const auto watching = service->watch(user, [&](const StatusEvent& event) {
    std::lock_guard lock(mutex);
    heard.push_back(event.status);
    changed.notify_all();
  });

  runAndStop(device.profile(attemptB), 0, profileID);
  // Asked as the member, by the default arguments, although root made the attempt.
  const auto report = message({{"command", "diagnostics"}});
  EXPECT_EQ(report["attempt"], attemptB.upperText());
  EXPECT_EQ(report["stage"], "stopped");
  EXPECT_EQ(service->lastDisconnectError(user, profileID), std::nullopt);
  EXPECT_EQ(message({{"command", "acknowledge-stop"}, {"attempt", attemptB.upperText()}}),
            nlohmann::json({{"accepted", true}}));
  {
    // The events reach each watcher in turn: his may come after the fixture's.
    std::unique_lock lock(mutex);
    // The result is not looked at: after a timeout the comparison below fails and prints which
    // events did come.
    changed.wait_for(lock, 10s, [&] { return heard.size() >= 4; });
    EXPECT_EQ(heard, (std::vector{VpnStatus::connecting, VpnStatus::connected, VpnStatus::disconnecting,
                                  VpnStatus::disconnected}));
  }
  // The watcher refers to `heard`, a local of this test, while the service lives on until the
  // fixture goes, so it has to be removed here.
  service->unwatch(watching);
}

// The way in that the tunnel's owner keeps past the shared connections is his only while
// his tunnel runs.
TEST_F(TunnelServiceTest, TheTunnelsOwnerIsNamedOnlyWhileItsTunnelRuns) {
  EXPECT_EQ(service->tunnelOwner(), std::nullopt);
  start(device.profile(attemptA));
  // Read without waiting for a status: the owner is named from the moment start() returns, while
  // the key is still to come.
  EXPECT_EQ(service->tunnelOwner(), user);
  handOverKey(device.profile(attemptA));
  ASSERT_TRUE(reaches(VpnStatus::connected));
  EXPECT_EQ(service->tunnelOwner(), user);
  service->stop(user, profileID);
  ASSERT_TRUE(reaches(VpnStatus::disconnected));
  // The stop has not been acknowledged yet. Ownership in this sense ends with the tunnel and does
  // not wait for that.
  EXPECT_EQ(service->tunnelOwner(), std::nullopt);
}

// The key comes to this process while a tunnel starts; no core file may carry it.
TEST_F(TunnelServiceTest, AProcessThatTakesAKeyIsNotDumpable) {
  start(device.profile(attemptA));
  handOverKey(device.profile(attemptA));
  ASSERT_TRUE(reaches(VpnStatus::connected));
  // The flag belongs to the whole process, and the service runs inside the test's, so the test can
  // read it here; 0 means not dumpable.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

}  // namespace
}  // namespace tovel::provider
