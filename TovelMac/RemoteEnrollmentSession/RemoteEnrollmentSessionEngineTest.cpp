// A whole remote setup on the real engine: from the invitation file to "approved",
// against the engine's test shop in namespaces, whose coordination service answers the
// claims and whose onboarding interface, reachable only through the bootstrap tunnel,
// checks every signed envelope.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/Documents/SiteConfiguration.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelMac/KeyStore/KeychainFailure.h"
#include "TovelMac/KeyStore/LibsecretSecretStore.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"
#include "TovelMac/RemoteEnrollmentSession/testing/WorldInvitation.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "common/Base64.h"
#include "host/testing/BootstrapShopWorld.h"
#include "host/testing/ScopedEnv.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using engine::testing::BootstrapShopWorld;
using testsupport::worldUuid;
using Phase = RemoteEnrollmentPhase;

// The pairing invitation the shop issues on approval, distinct from the setup invitation that the
// world itself defines.
constexpr const char* employeeInvitationID = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";

// What the shop hands out for the approved device: the world's tunnel settings.
nlohmann::json employeeConfiguration(const BootstrapShopWorld& world) {
  // The values are positional, so their order must follow the fields of the configuration. The /32
  // suffix narrows the tunnel's route to the single destination address.
  return SiteConfiguration::make({1,
                                  worldUuid(BootstrapShopWorld::siteID),
                                  "Harbour Street",
                                  PublicKey::fromBase64(world.hostPublicKeyBase64()),
                                  "203.0.113.9",
                                  51820,
                                  BootstrapShopWorld::destination,
                                  BootstrapShopWorld::tunnelAddress,
                                  {std::string(BootstrapShopWorld::destination) + "/32"},
                                  BootstrapShopWorld::httpsOrigin})
      .toJson();
}

// The shop's coordination service and account steps, for this world's invitation and
// the two devices of this computer.
nlohmann::json enrollmentSite(const BootstrapShopWorld& world, const DeviceIdentity& employee) {
  // Both sides must agree on these values. The shop signs with the world's root seed, whose public
  // key the test verifies the file against, and the capability key is the counterpart of the
  // secret written into the file. The employee key comes from this run's key store, so it has to
  // be generated first.
  return {{"signingSeed", halcyra::base64Encode(world.rootSeed)},
          {"siteID", BootstrapShopWorld::siteID},
          {"invitationID", BootstrapShopWorld::invitationID},
          {"capabilityPublicKey", testsupport::TestRemoteInvitation::capabilityPublicKey().base64()},
          {"setup",
           {{"hostPublicKey", world.hostPublicKeyBase64()},
            {"destination", BootstrapShopWorld::destination},
            {"clientAddress", BootstrapShopWorld::clientAddress},
            {"httpsOrigin", BootstrapShopWorld::httpsOrigin}}},
          {"employee",
           {{"memberID", BootstrapShopWorld::memberID},
            {"invitationID", employeeInvitationID},
            {"configuration", employeeConfiguration(world)}}},
          {"onboarding",
           {{"setupDeviceID", BootstrapShopWorld::setupDeviceID},
            {"deviceID", BootstrapShopWorld::deviceID},
            {"publicKey", employee.publicKey.base64()},
            {"email", "pat@example.com"},
            {"name", "Pat"}}}};
}

// Keeps the order in which the shop reports its events; the exact list comparisons at the end of
// the test depend on it.
std::vector<nlohmann::json> eventsNamed(const BootstrapShopWorld& world, const std::string& name) {
  std::vector<nlohmann::json> found;
  for (auto& event : world.shop->events()) {
    if (event["event"] == name) found.push_back(std::move(event));
  }
  return found;
}

// Keys, shop and invitation file are prepared outside the namespace, the session runs inside it,
// and the results it leaves in local variables are checked afterwards together with the shop's own
// record.
TEST(RemoteEnrollmentSessionOnTheEngine, SetsUpFromTheInvitationFileToApprovedThroughTheBootstrapTunnel) {
  // A machine that cannot create the namespaces skips the test instead of failing it.
  if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  BootstrapShopWorld world;
  const testsupport::TemporaryDirectory storage;
  auto secrets = std::make_shared<LibsecretSecretStore>(storage.path() / "Client");
  const halcyra::Uuid siteID = worldUuid(BootstrapShopWorld::siteID);
  // Built with the same shop and the same empty check identifier as the session's own key store,
  // so the session finds the identities created here.
  const DeviceKeyStore keys{DeviceKeyStore::Services{secrets, {}, {}}, std::nullopt, siteID};
  const DeviceIdentity setup = keys.identity(worldUuid(BootstrapShopWorld::setupDeviceID), true);
  const DeviceIdentity employee = keys.identity(worldUuid(BootstrapShopWorld::deviceID), true);
  const auto setupKey = keys.privateKey(setup.deviceID);
  ASSERT_TRUE(setupKey);
  // The world needs the private setup key for its tunnel and the enrollment description for its
  // shop, so both are set before start().
  world.setupKey.assign(setupKey->bytes().begin(), setupKey->bytes().end());
  world.enrollment = enrollmentSite(world, employee);
  ASSERT_TRUE(world.start());
  // Makes the test's own certificate authority the default trust for TLS libraries that honour
  // this variable, until the end of the scope.
  const engine::testing::ScopedEnv caFile("SSL_CERT_FILE", world.pki.caPem().c_str());
  const engine::testing::WithoutProxies withoutProxies;

  // The shop signs and checks at the session's clock, which stands still unless advanced.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Gives the shop the same second the fake clock starts at, so issue and expiry times mean the
  // same on both sides.
  world.shop->setFaults({{"enrollment", {{"now", now}}}});
  // Written out as JSON text and parsed again below, so the test goes through the reading of an
  // invitation file as well.
  const std::string fileText = [&] {
    const RemoteInvitationFile written = testsupport::worldInvitationFile(world, now);
    return nlohmann::json{{"version", written.version},
                          {"kind", written.kind},
                          {"setup", written.setup.toJson()},
                          {"invitation", written.invitation.toJson()},
                          {"capabilitySecret", testsupport::TestRemoteInvitation::capabilitySecretText()}}
        .dump();
  }();
  const RemoteCapabilityStore capabilities{secrets, siteID};
  // A KeychainFailure from the store is taken as absence; another exception would escape and fail
  // the test.
  const auto hasCapabilitySecret = [&] {
    try {
      (void)capabilities.load(worldUuid(BootstrapShopWorld::invitationID));
      return true;
    } catch (const KeychainFailure&) {
      return false;
    }
  };

  // Declared out here because they are filled inside the namespace and compared after it has been
  // left.
  std::vector<std::string> origins;
  std::vector<std::string> events;
  std::vector<Phase> phases;
  std::optional<RemoteEmployeeReceipt> receipt;
  nlohmann::json diagnosticsWhileWaiting;
  bool secretAtApproval = false;

  // The session's main loop runs in the device's namespace, where the engine's sockets
  // and the coordination client's connections must live.
  world.inside([&] {
    co::PrivateMainContext main;
    // Starts at the shop's time and moves when the test advances it, so the 15 s wait for approval
    // costs no real time.
    co::FakeClock clock{main.get(), std::chrono::seconds(now)};
    RemoteEnrollmentServices services;
    services.context = main.get();
    services.clock = &clock;
    services.secrets = secrets;
    // Stands in for the installation test, which storeCapability(), start() and submit() all
    // consult.
    services.isSignedBuild = [] { return true; };
    services.makeCoordinationClient = [&](const std::string& origin) {
      // Records each creation, which shows later whether the second claim reused the first client.
      origins.push_back(origin);
      return std::make_unique<RemoteIntroductionClient>(origin, clock, world.pki.caPem());
    };
    services.computerName = [] { return std::optional<std::string>("Robin's Laptop"); };

    const RemoteInvitationFile file = RemoteInvitationFile::fromJson(nlohmann::json::parse(fileText));
    const VerifiedRemoteInvitation invitation =
        file.verify(PublicKey::fromBase64(world.rootKeyBase64()).fingerprint(), now, false);
    // Has to come before start(): the first claim loads this secret to sign itself.
    RemoteEnrollmentSession::storeCapability(file, invitation, services);
    const auto registration = RemoteEnrollmentRegistration::make(
        invitation, {setup.deviceID, setup.publicKey}, {employee.deviceID, employee.publicKey}, now);
    RemoteEnrollmentSession session(invitation, registration, services);
    session.setOnPending([&](const SignedDocument&, const halcyra::Uuid& memberID) {
      events.push_back("pending " + memberID.lowerText());
    });
    session.setOnApproved([&](const RemoteEmployeeReceipt& approved, const halcyra::Uuid& memberID) -> co::Task<void> {
      events.push_back("approved " + memberID.lowerText());
      receipt = approved;
      // Read during the callback, to show that the secret is still there when the application
      // model is told and goes away later.
      secretAtApproval = hasCapabilitySecret();
      co_return;
    });
    // Each change is announced before it takes effect: the phase read then is the one left.
    const auto watching = session.changes().subscribe([&](RemoteEnrollmentSession::Field field) {
      // The last phase is not left again and so does not show up here; it is added by hand at the
      // end. Repeated announcements of one phase are dropped.
      if (field == RemoteEnrollmentSession::Field::phase && (phases.empty() || phases.back() != session.phase())) {
        phases.push_back(session.phase());
      }
    });
    // Also true on failure, so a broken setup ends the loop and reports its error instead of
    // waiting for a phase that will not come.
    const auto settled = [&](Phase phase) {
      return session.phase() == phase || session.phase() == Phase::failed || session.error();
    };

    session.start();
    co::iterateUntil(main.get(), [&] { return settled(Phase::accountSetup); });
    EXPECT_EQ(session.phase(), Phase::accountSetup) << session.error().value_or(session.message());
    // An ASSERT macro cannot be used in a lambda that returns a value, so the expectation is
    // followed by a return.
    if (session.phase() != Phase::accountSetup) return 1;

    session.submit("correct horse");
    // Reaching the phase is not enough. The approval sleep must already be registered with the
    // fake clock, or the advance below would pass before it and the sleep would then wait for
    // another 15 s.
    co::iterateUntil(main.get(), [&] {
      return session.phase() == Phase::failed || session.error() ||
             (session.phase() == Phase::waitingApproval && clock.pendingTimers() > 0);
    });
    EXPECT_EQ(session.phase(), Phase::waitingApproval) << session.error().value_or(session.message());
    if (session.phase() != Phase::waitingApproval) return 1;
    // Taken now because the transport is no longer held once the setup is approved.
    diagnosticsWhileWaiting = session.diagnostics();

    // The administrator approves; the next claim, 15 s later, is offered the receipt.
    world.shop->setFaults({{"enrollment", {{"now", now + 15}, {"poll", {{"offer", "approval"}}}}}});
    // Exactly approvalInterval: 14 s would leave the sleep pending. The shop was moved first, so
    // with a start at 1000 both sides stand at 1015 when the claim arrives.
    clock.advance(15s);
    co::iterateUntil(main.get(), [&] { return settled(Phase::approved); });
    EXPECT_EQ(session.phase(), Phase::approved) << session.error().value_or(session.message());
    // Compared as a whole, so a leftover transport entry would show that the tunnel was not let
    // go.
    EXPECT_EQ(session.diagnostics(), nlohmann::json({{"phase", "approved"}, {"OSRoutesChanged", false}}));
    phases.push_back(session.phase());
    return 0;
  });

  // One coordination client, at the origin the bootstrap client introduces itself to.
  EXPECT_EQ(origins, std::vector<std::string>{BootstrapShopWorld::coordinationOrigin});
  // Six phases recorded as they were left, plus the final one added by hand.
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::idle, Phase::contacting, Phase::connecting, Phase::accountSetup, Phase::submitting,
                                        Phase::waitingApproval, Phase::approved}));
  const std::string member = BootstrapShopWorld::memberID;
  EXPECT_EQ(events, (std::vector<std::string>{"pending " + member, "approved " + member}));
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(secretAtApproval);
  // Together with the check above, this places the removal of the secret after the approval
  // callback.
  EXPECT_FALSE(hasCapabilitySecret());

  // The tunnel was up and verified while the shop held the request.
  EXPECT_EQ(diagnosticsWhileWaiting["phase"], "waitingApproval");
  // Read from the copy taken while waiting, which still holds the transport's statistics.
  EXPECT_EQ(diagnosticsWhileWaiting["transport"]["handshakeVerified"], true) << diagnosticsWhileWaiting.dump();
  EXPECT_EQ(diagnosticsWhileWaiting["transport"]["tlsVerified"], true);

  // Every onboarding call reached the interface that only the tunnel leads to, and every
  // envelope passed the shop's checks.
  std::vector<std::string> onboarding;
  for (const auto& call : eventsNamed(world, "onboarding")) {
    onboarding.push_back(call["path"].get<std::string>());
    // An event without a problem counts as accepted, and one without a status as 200, so the shop
    // has to name a refusal for it to fail here.
    EXPECT_TRUE(call.value("problem", nlohmann::json()).is_null()) << call.dump();
    EXPECT_EQ(call.value("status", 200), 200) << call.dump();
  }
  // An exact list: an extra, missing or reordered call fails the test.
  EXPECT_EQ(onboarding, (std::vector<std::string>{"/api/onboarding/health", "/api/onboarding/status",
                                                  "/api/onboarding/challenge", "/api/onboarding/challenge",
                                                  "/api/onboarding/create"}));
  // Two claims, each polled once and closed.
  std::vector<std::string> coordination;
  for (const auto& call : eventsNamed(world, "enrollment")) {
    coordination.push_back(call["path"].get<std::string>() + " " + std::to_string(call["status"].get<int>()));
  }
  // Each claim finds its offer at the first poll. A poll without one would put the session to
  // sleep on a clock that nobody advances at that point.
  const std::vector<std::string> claim{"/v3/enrollment/start 200", "/v3/enrollment/poll 200",
                                       "/v3/enrollment/close 200"};
  // Three calls for the claim that brings the setup offer and three for the one that brings the
  // approval, six entries in all.
  std::vector<std::string> twice = claim;
  twice.insert(twice.end(), claim.begin(), claim.end());
  EXPECT_EQ(coordination, twice);
}

}  // namespace
}  // namespace tovel
