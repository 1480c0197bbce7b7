/*
 * Builds a session on fakes and lets a test steer it from outside: the members hold the answers
 * and switches, and the callbacks and the log record what the session did. SetUp() readies the
 * shop and stores the capability secret before the session is made. The session then runs only
 * while runUntil() iterates the main context, and its time passes only when a test advances the
 * clock. Every published change goes through announced() into the log, which published() completes
 * and returns.
 */
#pragma once

// The fixture of the remote enrollment session's tests: a session on virtual time
// whose coordination service is the Python test shop (which signs the offers) and
// whose bootstrap tunnel is a fake engine with the shop's onboarding interface behind
// it; the devices' keys and the capability secret in a secret store in memory.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/KeychainFailure.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/testing/FakeBootstrapEngine.h"
#include "TovelMac/testing/FakeOnboardingShop.h"
#include "TovelMac/testing/TestShopServer.h"

namespace tovel::remotesessiontest {

using namespace std::chrono_literals;
using testsupport::FakeBootstrapEngine;
using testsupport::FakeOnboardingShop;
using testsupport::TestRemoteInvitation;
using testsupport::TestShopServer;
using Phase = RemoteEnrollmentPhase;
using Field = RemoteEnrollmentSession::Field;

// The clock starts at this time and the registration is made with it, so the two agree until a
// test advances the clock.
inline constexpr std::int64_t now = TestRemoteInvitation::now;

// What the session published, one entry per assignment, read once it took effect.
struct Published {
  std::vector<Phase> phases;
  std::vector<std::string> messages;
  // An entry without a value records that the error was cleared, which is an assignment like any
  // other.
  std::vector<std::optional<std::string>> errors;
  std::vector<bool> accountExists;
};

// The members are initialized in the order of their declaration, and later ones use earlier ones:
// the clock needs the main context, the keys need the secret store, and the registration needs the
// devices. The session comes after everything its services point to, so it is also destroyed
// before them.
class RemoteEnrollmentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When this fails the test body is skipped but TearDown() still runs, with no session and an
    // empty token, and returns without waiting.
    ASSERT_TRUE(shop.ready()) << "the test shop did not start";
    coordinate({});
    onboarding.serve(fake);
    GMainContext* context = main.get();
    // A wakeup makes a blocked iteration of the main context return, so a condition of runUntil()
    // that looks at a fake is tested again when the fake calls it.
    fake.setWakeup([context] { g_main_context_wakeup(context); });
    onboarding.setWakeup([context] { g_main_context_wakeup(context); });
    capabilities.save(TestRemoteInvitation::capabilitySecret().bytes(), invitation.invitationID);
    session = makeSession();
  }

  // The dropped session's work ends at its next checkpoint; the fixture waits for it.
  void TearDown() override {
    // The weak reference has to be taken before the fixture gives up its own. Work still suspended
    // holds the state, and would otherwise resume on members of the fixture that are already gone.
    const std::weak_ptr<int> working = sessionAlive;
    sessionAlive.reset();
    session.reset();
    runUntil([&] { return working.expired(); });
  }

  // Hands out pointers to members and callbacks that capture the fixture, so nothing made with
  // these services may outlive it.
  RemoteEnrollmentServices services() {
    RemoteEnrollmentServices given;
    given.context = main.get();
    given.clock = &clock;
    given.secrets = secrets;
    given.engine = &fake.engine();
    given.isSignedBuild = [this] { return signedBuild; };
    // Records the origin that the session asked for but connects to the local test shop, so a test
    // can check the origin without a connection to it. One entry is added for each client made.
    given.makeCoordinationClient = [this](const std::string& origin) {
      coordinationOrigins.push_back(origin);
      return std::make_unique<RemoteIntroductionClient>(shop.origin(), clock, shop.caFile());
    };
    given.computerName = [this] { return computer; };
    return given;
  }

  std::unique_ptr<RemoteEnrollmentSession> makeSession() {
    auto made = std::make_unique<RemoteEnrollmentSession>(verified, registration, services());
    // A field still waiting to be logged belongs to the previous session and must not be read from
    // the new one.
    pendingField.reset();
    watching = made->changes().subscribe([this](Field field) { announced(field); });
    sessionAlive = std::make_shared<int>(0);
    made->setOnPending([this, alive = sessionAlive](const SignedDocument& document, const halcyra::Uuid& memberID) {
      events.push_back("pending");
      pendingInvitations.push_back(document);
      pendingMembers.push_back(memberID);
      // Throws only after the report was recorded, so a test sees the call even when it is
      // refused.
      if (pendingThrows) throw TovelError(TovelError::wrongMember);
    });
    made->setOnApproved([this](const RemoteEmployeeReceipt& receipt, const halcyra::Uuid& memberID) {
      return approvedCallback(receipt, memberID);
    });
    return made;
  }

  // Takes its arguments by value because it is a coroutine: the copies live in its frame, whereas
  // the references given to the callback could end while it is suspended.
  co::Task<void> approvedCallback(RemoteEmployeeReceipt receipt, halcyra::Uuid memberID) {
    events.push_back("approved");
    approvals.push_back(receipt);
    approvedMembers.push_back(memberID);
    secretPresentAtApproval = hasCapabilitySecret();
    if (approvalThrows) throw TovelError(TovelError::staleDecision);
    co_return;
  }

  // The coordination service's knobs (see test_shop.py), signing at the clock's time.
  void coordinate(nlohmann::json behaviour) {
    // The time is read when coordinate() is called. A later advance of the clock does not change
    // it until the next call.
    behaviour["now"] = clock.unixSeconds();
    shop.setBehaviour(behaviour);
  }
  static nlohmann::json offering(const std::string& offer, const std::string& phase = "waiting") {
    // offering("approval", "approved") gives {"poll": {"offer": "approval", "phase": "approved"}}.
    return {{"poll", {{"offer", offer}, {"phase", phase}}}};
  }

  void runUntil(const std::function<bool()>& done) { co::iterateUntil(main.get(), done); }
  void runUntilPhase(Phase phase) {
    runUntil([&] { return session->phase() == phase; });
  }
  // Waits until the session sleeps on the clock, then lets the time pass.
  void advanceWhenAsleep(co::Duration duration) {
    // If the time passed first, a sleep begun afterwards would count from the new time and would
    // not end.
    runUntil([&] { return clock.pendingTimers() > 0; });
    clock.advance(duration);
  }
  // Reaches accountSetup (status "account-setup") or waitingApproval (another word).
  void reachOnboarded(const std::string& statusPhase, bool accountExists = false) {
    onboarding.reply("status", 200, onboarding.status(statusPhase, false));
    if (accountExists) onboarding.reply("challenge", 200, onboarding.challenge(true));
    coordinate(offering("setup"));
    session->start();
    // Meant for "account-setup" and "pending". A word that makes the attempt fail, such as
    // "revoked", would never reach the awaited phase.
    const Phase reached = statusPhase == "account-setup" ? Phase::accountSetup : Phase::waitingApproval;
    runUntilPhase(reached);
  }
  // From accountSetup to waitingApproval with its 15 s sleep begun.
  void submitAccepted(std::string_view password = "correct horse") {
    session->submit(password);
    // The phase is published before the sleep begins, so both are awaited. A refused submission
    // returns to accountSetup and would never satisfy this.
    runUntil([&] { return session->phase() == Phase::waitingApproval && clock.pendingTimers() > 0; });
  }

  bool hasCapabilitySecret() const {
    try {
      (void)capabilities.load(invitation.invitationID);
      return true;
    } catch (const KeychainFailure&) {
      // Any failure of the store counts as no secret, not just a missing item.
      return false;
    }
  }

  std::vector<std::string> shopPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : shop.requests()) paths.push_back(request["path"].get<std::string>());
    return paths;
  }
  std::size_t shopCalls(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& seen : shopPaths()) count += seen == path ? 1 : 0;
    return count;
  }

  Published published() {
    // The latest assignment has no announcement after it that would log it, so it is added here.
    flush();
    return log;
  }

  co::PrivateMainContext main;
  co::FakeClock clock{main.get(), std::chrono::seconds(now)};
  FakeBootstrapEngine fake;
  const TestRemoteInvitation invitation;
  const VerifiedRemoteInvitation verified = invitation.verified();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  DeviceKeyStore keys{DeviceKeyStore::Services{secrets, {}, [this] { return clock.unixSeconds(); }}, std::nullopt,
                      invitation.shop().siteID};
  const DeviceIdentity setupKey = keys.identity(invitation.setupDevice.id, true);
  const DeviceIdentity employeeKey = keys.identity(invitation.pairing.deviceID, true);
  const DeviceIdentityDescription setupDevice{setupKey.deviceID, setupKey.publicKey};
  const DeviceIdentityDescription employeeDevice{employeeKey.deviceID, employeeKey.publicKey};
  const RemoteEnrollmentRegistration registration =
      RemoteEnrollmentRegistration::make(verified, setupDevice, employeeDevice, now);
  RemoteCapabilityStore capabilities{secrets, invitation.shop().siteID};
  TestShopServer shop{invitation};
  FakeOnboardingShop onboarding{invitation, setupDevice, employeeDevice, [this] { return clock.unixSeconds(); }};

  // The switches from here to approvalThrows are read when the session calls back, so a test may
  // change them while it is running.
  bool signedBuild = true;
  std::optional<std::string> computer = std::string("Robin's Laptop");
  bool pendingThrows = false;
  bool approvalThrows = false;
  std::vector<std::string> coordinationOrigins;
  std::vector<std::string> events;
  std::vector<SignedDocument> pendingInvitations;
  std::vector<halcyra::Uuid> pendingMembers;
  std::vector<RemoteEmployeeReceipt> approvals;
  std::vector<halcyra::Uuid> approvedMembers;
  std::optional<bool> secretPresentAtApproval;

  std::unique_ptr<RemoteEnrollmentSession> session;
  co::ChangeSignal<Field>::Subscription watching;
  // Every announcement, also those of a session already dropped.
  int announcements = 0;
  // Held by the session's state through its callback: gone once the state is.
  std::shared_ptr<int> sessionAlive;

 private:
  // An announcement comes before its assignment, so the new value cannot be read yet. The field is
  // remembered and read at the next one: when phase and then message are announced, the second
  // call logs the new phase and leaves the message waiting.
  void announced(Field field) {
    ++announcements;
    flush();
    pendingField = field;
  }
  void flush() {
    // After the session is dropped its state may still announce. Those calls are counted, but
    // there is no session left to read a value from.
    if (!pendingField || !session) return;
    switch (*pendingField) {
      case Field::phase: log.phases.push_back(session->phase()); break;
      case Field::message: log.messages.push_back(session->message()); break;
      case Field::error: log.errors.push_back(session->error()); break;
      case Field::accountExists: log.accountExists.push_back(session->accountExists()); break;
    }
    pendingField.reset();
  }

  // Grows over all attempts of a test and is not emptied by a restart, so expected lists have to
  // cover everything since SetUp().
  Published log;
  std::optional<Field> pendingField;
};

}  // namespace tovel::remotesessiontest
