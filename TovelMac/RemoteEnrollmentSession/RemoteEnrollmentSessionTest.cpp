/*
 * Drives a remote enrollment session through its claim, bootstrap tunnel, account form and
 * approval on virtual time, and checks what it publishes, what it asks of the shop and which
 * tunnels it stops. A test arranges the shop's answers first, then calls start(), submit() or
 * pause(), runs the main context until a phase or a sleeping timer is reached, and only then
 * advances the clock. The fixture's session, fakes and logs are shared by all steps of one test,
 * so tests that loop over cases restart the same session and must reset what the previous case
 * changed.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelMac/KeyStore/KeychainFailure.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSessionTesting.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentTexts.h"
#include "common/Base64.h"

namespace tovel::remotesessiontest {
namespace {

namespace texts = remote_enrollment_texts;

// Turns a sentence constant, which is a string view, into the std::string that the expected
// vectors and the optional error hold.
std::string s(std::string_view text) { return std::string(text); }

// The texts on the refused list differ from a case only by letter case, a hyphen or a trailing
// space, so the lookup has to be an exact match and must not trim.
TEST(RemoteEnrollmentPhaseTest, EachCaseIsItsNameAndNoOtherTextIsACase) {
  for (const Phase phase : {Phase::idle, Phase::contacting, Phase::connecting, Phase::accountSetup, Phase::submitting,
                            Phase::waitingApproval, Phase::approved, Phase::stopped, Phase::failed}) {
    EXPECT_EQ(remoteEnrollmentPhase(rawValue(phase)), phase);
  }
  EXPECT_EQ(rawValue(Phase::waitingApproval), "waitingApproval");
  for (const char* text : {"", "Idle", "waiting-approval", "accountsetup", "failed "}) {
    EXPECT_FALSE(remoteEnrollmentPhase(text)) << text;
  }
}

// --- the roads ---

TEST_F(RemoteEnrollmentSessionTest, TheWholeRoadEndsInAnApprovalHandedOverBeforeTheSecretIsDeleted) {
  reachOnboarded("account-setup");
  EXPECT_EQ(session->message(), texts::createAccount);
  EXPECT_FALSE(session->accountExists());
  EXPECT_EQ(coordinationOrigins, std::vector<std::string>{*verified.bootstrap.coordinationOrigin});
  ASSERT_EQ(fake.starts().size(), 1u);

  // The status reply named no device yet; the create reply does.
  onboarding.reply("status", 200, onboarding.status("account-setup", false));
  // Leaves the session asleep in waitingApproval, so the checks that follow look at a session that
  // does nothing until the clock moves.
  submitAccepted("correct horse");
  // The status reply carried no device and the create reply did, so exactly one report means that
  // it came from the create reply.
  ASSERT_EQ(pendingMembers.size(), 1u);
  EXPECT_EQ(pendingMembers[0], invitation.pairing.memberID);
  EXPECT_EQ(pendingInvitations[0].toJson(), onboarding.device()["invitation"]);
  const auto create = onboarding.calls("create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].problem, "");
  EXPECT_EQ(create[0].payload["password"], "correct horse");
  const std::string challengeID = create[0].payload["challengeID"].get<std::string>();
  EXPECT_TRUE(halcyra::Uuid::parse(challengeID));
  // Parsing alone does not fix the spelling. Comparing the text with lowerText() of the parsed
  // value also refuses an identifier sent in upper case.
  EXPECT_EQ(challengeID, halcyra::Uuid::parse(challengeID)->lowerText());
  EXPECT_EQ(halcyra::base64Decode(create[0].payload["proof"].get<std::string>())->size(), 32u);
  // The tunnel stays open while the request waits for a decision. It is stopped only on the way to
  // the approval, which the later check of stops() shows.
  EXPECT_TRUE(fake.stops().empty());

  // The new answer has to be in place before the clock moves, because the next claim begins as
  // soon as the 15 s sleep ends.
  coordinate(offering("approval", "approved"));
  advanceWhenAsleep(15s);
  runUntilPhase(Phase::approved);

  EXPECT_EQ(events, (std::vector<std::string>{"pending", "approved"}));
  ASSERT_EQ(approvedMembers.size(), 1u);
  EXPECT_EQ(approvedMembers[0], invitation.pairing.memberID);
  EXPECT_EQ(approvals[0].decision.open<DeviceDecision>(SignedPurpose::decision, 2, invitation.shop().trust()).deviceID,
            employeeDevice.id);
  // The value was recorded inside the approval callback. Together with the next line it proves the
  // order: the secret still existed while the approval was handed over and was deleted afterwards.
  // In the other order a refused approval would leave nothing to try again with.
  EXPECT_EQ(secretPresentAtApproval, true);
  EXPECT_FALSE(hasCapabilitySecret());
  // 7 is the handle that the fake engine gave for the start, so the session stopped exactly the
  // tunnel it had opened, and once.
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});
  EXPECT_EQ(session->diagnostics(), (nlohmann::json{{"phase", "approved"}, {"OSRoutesChanged", false}}));

  // Every onboarding call through the one tunnel, each envelope sound.
  std::vector<std::string> names;
  for (const auto& call : onboarding.calls()) {
    names.push_back(call.name);
    EXPECT_EQ(call.problem, "") << call.name;
  }
  // The first challenge belongs to the onboarding and fills the account form. The second is
  // fetched by the submission itself, just before its create call.
  EXPECT_EQ(names, (std::vector<std::string>{"health", "status", "challenge", "challenge", "create"}));
  // Each claim makes one start, poll and close. The first brought the setup offer and the second,
  // after the sleep, the approval.
  EXPECT_EQ(shopPaths(), (std::vector<std::string>{"/v3/enrollment/start", "/v3/enrollment/poll",
                                                   "/v3/enrollment/close", "/v3/enrollment/start",
                                                   "/v3/enrollment/poll", "/v3/enrollment/close"}));

  // Assignments are logged one announcement late, so the log is read through published(), which
  // adds the last one.
  const Published seen = published();
  EXPECT_EQ(seen.phases, (std::vector<Phase>{Phase::contacting, Phase::connecting, Phase::accountSetup,
                                             Phase::submitting, Phase::waitingApproval, Phase::approved}));
  EXPECT_EQ(seen.messages, (std::vector<std::string>{s(texts::contacting), s(texts::opening), s(texts::createAccount),
                                                     s(texts::savingRequest), s(texts::requestReceived),
                                                     s(texts::approved)}));
  EXPECT_EQ(seen.errors, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(seen.accountExists, (std::vector<bool>{false, false}));
}

// Only the challenge reply differs from the road of a new account. It selects both the message
// that asks for the password and the one shown while submitting.
TEST_F(RemoteEnrollmentSessionTest, AnExistingAccountIsAskedForItsPassword) {
  reachOnboarded("account-setup", true);
  EXPECT_TRUE(session->accountExists());
  EXPECT_EQ(session->message(), texts::signIn);
  session->submit("existing");
  EXPECT_EQ(session->phase(), Phase::submitting);
  EXPECT_EQ(session->message(), texts::verifyingAccount);
  // A pending timer means that the submission was accepted and the wait for the approval has
  // begun, so the phase checked next is settled.
  runUntil([&] { return clock.pendingTimers() > 0; });
  EXPECT_EQ(session->phase(), Phase::waitingApproval);
}

// The approval can already be there when the session first asks, for example after a restart of
// the program. The phases then go from contacting straight to approved, and no onboarding call is
// made.
TEST_F(RemoteEnrollmentSessionTest, AnApprovedOfferOnTheFirstClaimFinishesWithoutATunnel) {
  coordinate(offering("approval", "approved"));
  session->start();
  runUntilPhase(Phase::approved);
  EXPECT_TRUE(fake.starts().empty());
  EXPECT_TRUE(onboarding.calls().empty());
  EXPECT_EQ(events, std::vector<std::string>{"approved"});
  EXPECT_FALSE(hasCapabilitySecret());
  EXPECT_EQ(published().phases, (std::vector<Phase>{Phase::contacting, Phase::approved}));
  EXPECT_EQ(session->message(), texts::approved);
}

TEST_F(RemoteEnrollmentSessionTest, WhileTheShopKeepsOfferingSetupsOnlyTheWaitingMessageIsRewritten) {
  reachOnboarded("pending");
  EXPECT_EQ(session->message(), texts::requestSaved);
  for (int claim = 0; claim < 2; ++claim) {
    coordinate(offering("setup"));
    advanceWhenAsleep(15s);
    // reachOnboarded() already closed one ticket, so round 0 waits for 2 closes and round 1 for 3.
    // Waiting for the close shows that the claim of this round is over.
    runUntil([&] { return shopCalls("/v3/enrollment/close") == static_cast<std::size_t>(claim + 2); });
    // The session writes its message before it sleeps again, so the timer has to be pending before
    // the message is compared.
    runUntil([&] { return clock.pendingTimers() > 0; });
    EXPECT_EQ(session->phase(), Phase::waitingApproval);
    EXPECT_EQ(session->message(), texts::stillWaiting);
  }
  // One tunnel all along, and no onboarding call after the first status.
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fake.stops().empty());
  // The two calls are health and status. A status of "pending" needs no account form, so no
  // challenge is fetched.
  EXPECT_EQ(onboarding.calls().size(), 2u);
  EXPECT_EQ(published().phases, (std::vector<Phase>{Phase::contacting, Phase::connecting, Phase::waitingApproval}));
}

// --- failures of an attempt ---

TEST_F(RemoteEnrollmentSessionTest, ADeniedPollShowsTheNotApprovedSentenceAndStopsTheTunnel) {
  reachOnboarded("pending");
  ASSERT_EQ(fake.starts().size(), 1u);
  // The poll carries no offer and ends with the phase "denied", so the refusal has to be read from
  // the phase.
  coordinate(offering("absent", "denied"));
  advanceWhenAsleep(15s);
  runUntilPhase(Phase::failed);
  EXPECT_EQ(session->error(), s(texts::notApproved));
  EXPECT_EQ(session->message(), texts::failedSaved);
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});
  EXPECT_EQ(session->diagnostics(), (nlohmann::json{{"phase", "failed"}, {"OSRoutesChanged", false}}));
  // A denial keeps the capability secret. Only a completed approval deletes it, so the same
  // invitation can be started or restored again.
  EXPECT_TRUE(hasCapabilitySecret());
  EXPECT_EQ(shopPaths().back(), "/v3/enrollment/close");
}

TEST_F(RemoteEnrollmentSessionTest, ATicketThatNeverBringsAnOfferFailsAtItsExpiryAfterItWasClosed) {
  coordinate(offering("absent"));
  session->start();
  // Polls half a second apart on the continuous clock, for the claim's 60 seconds.
  const auto started = clock.continuousNow();
  for (;;) {
    // Both outcomes are awaited, since a failed session sets no further timer and waiting for a
    // timer alone would never end. Checking the phase before advancing also keeps the measured
    // time from running half a second over.
    runUntil([&] { return session->phase() == Phase::failed || clock.pendingTimers() > 0; });
    if (session->phase() == Phase::failed) break;
    clock.advance(500ms);
  }
  EXPECT_EQ(clock.continuousNow() - started, 60s);
  EXPECT_EQ(session->error(), s(texts::notCompleted));
  const auto paths = shopPaths();
  // The first poll needs no sleep, so the polls fall at 0, 0.5 and so on up to 59.5 seconds, which
  // makes 120. At 60 seconds the ticket has expired and is closed without another poll.
  EXPECT_EQ(shopCalls("/v3/enrollment/poll"), 120u);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[paths.size() - 2], "/v3/enrollment/poll");
  EXPECT_EQ(paths.back(), "/v3/enrollment/close");
  EXPECT_EQ(published().phases, (std::vector<Phase>{Phase::contacting, Phase::failed}));
}

TEST_F(RemoteEnrollmentSessionTest, ARevokedStatusReportsTheDeviceFirstAndThenFails) {
  // This reply names the device, unlike the usual one, so onPending is called before the revoked
  // phase is turned into a failure.
  onboarding.reply("status", 200, onboarding.status("revoked", true));
  coordinate(offering("setup"));
  session->start();
  runUntilPhase(Phase::failed);
  EXPECT_EQ(events, std::vector<std::string>{"pending"});
  EXPECT_EQ(session->error(), s(texts::revokedDevice));
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});
}

TEST_F(RemoteEnrollmentSessionTest, ARefusalShowsTheShopsTextCleaned) {
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  // Control characters are removed without a space in their place, which is why the two sentences
  // join. A long text is cut to 300 characters. A text of nothing but controls becomes an empty
  // error, while a body without a readable error gets the fixed sentence.
  const std::vector<Case> cases{
      {"CR LF and a bell", R"({"error":"First sentence.\r\nSecond sentence.\u0007"})", "First sentence.Second sentence."},
      {"not JSON", "<html>busy</html>", s(texts::refusedWithoutText)},
      {"no error key", R"({"reason":"busy"})", s(texts::refusedWithoutText)},
      {"500 characters", nlohmann::json{{"error", std::string(500, 'x')}}.dump(), std::string(300, 'x')},
      {"only controls", R"({"error":"\u0001\r\n\u001b\t"})", ""},
  };
  coordinate(offering("setup"));
  for (const auto& c : cases) {
    onboarding.replyRaw("status", 403, c.body);
    // start() also works from failed, so each case is a new attempt of the same session with a
    // tunnel of its own.
    session->start();
    runUntilPhase(Phase::failed);
    EXPECT_EQ(session->error(), c.shown) << c.name;
    EXPECT_EQ(session->message(), texts::failedSaved) << c.name;
  }
  // Each attempt had its own tunnel, stopped on its failure.
  EXPECT_EQ(fake.stops().size(), cases.size());
}

TEST_F(RemoteEnrollmentSessionTest, OnboardingFaultsShowTheSentenceOfTheirKind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view shown;
  };
  const nlohmann::json health = onboarding.health();
  // Changes one value of an otherwise correct challenge reply. The prefix "challenge." has 10
  // characters, so "challenge.deviceID" changes deviceID in the inner object, while "email"
  // changes the outer one.
  auto challengeWith = [&](const char* key, const nlohmann::json& value) {
    auto reply = onboarding.challenge(false);
    if (std::string(key).rfind("challenge.", 0) == 0) {
      reply["challenge"][std::string(key).substr(10)] = value;
    } else {
      reply[key] = value;
    }
    onboarding.reply("challenge", 200, reply);
  };
  // The table separates two kinds of fault. An answer that is readable but does not match, or a
  // step that throws or is refused, shows notCompleted. A health body that cannot be read as one,
  // or a missing capability secret, shows unavailable.
  const std::vector<Case> cases{
      {"health 204 with a correct body", [&] { onboarding.reply("health", 204, health); }, texts::notCompleted},
      {"health of another service",
       [&] {
         auto other = health;
         other["service"] = "halcyra-onboarding";
         onboarding.reply("health", 200, other);
       },
       texts::notCompleted},
      {"health of another shop",
       [&] {
         auto other = health;
         other["siteID"] = halcyra::Uuid::random().upperText();
         onboarding.reply("health", 200, other);
       },
       texts::notCompleted},
      {"health that is no Health", [&] { onboarding.replyRaw("health", 200, R"({"version":1})"); }, texts::unavailable},
      {"challenge e-mail in another case",
       [&] { challengeWith("email", "Robin@halcyra.test"); }, texts::notCompleted},
      {"challenge for another device",
       [&] { challengeWith("challenge.deviceID", halcyra::Uuid::random().upperText()); }, texts::notCompleted},
      {"challenge whose invitation is not its identifier",
       [&] { challengeWith("challenge.invitationID", halcyra::Uuid::random().upperText()); }, texts::notCompleted},
      {"onPending throws", [&] { onboarding.reply("status", 200, onboarding.status("pending", true)); pendingThrows = true; },
       texts::notCompleted},
      {"the engine refuses to start", [&] { fake.setStartResult(-1); }, texts::notCompleted},
      {"capability secret missing", [&] { capabilities.delete_(invitation.invitationID); }, texts::unavailable},
  };
  coordinate(offering("setup"));
  for (const auto& c : cases) {
    // The cases share one session and one set of fakes, so every arrangement of the previous case
    // is undone first. A reply left over here could make the next case fail for the wrong reason
    // and still show the expected sentence.
    onboarding.replyDefault("health");
    onboarding.replyDefault("challenge");
    // The default status names no device, so onPending runs only in the case that arranges a
    // status with one.
    onboarding.reply("status", 200, onboarding.status("account-setup", false));
    pendingThrows = false;
    fake.setStartResult(7);
    // The case that deletes the secret is last in the table. This line lets another case follow
    // it.
    if (!hasCapabilitySecret()) capabilities.save(TestRemoteInvitation::capabilitySecret().bytes(), invitation.invitationID);
    c.arrange();
    session->start();
    runUntilPhase(Phase::failed);
    EXPECT_EQ(session->error(), s(c.shown)) << c.name;
  }
}

TEST_F(RemoteEnrollmentSessionTest, ACapabilitySecretOfTheWrongSizeIsNoKey) {
  capabilities.delete_(invitation.invitationID);
  // Writes straight into the secret store under the service and account that the session reads, so
  // that a secret of 31 bytes instead of 32 is found there.
  secrets->insertDirectly({capabilities.service(), invitation.invitationID.lowerText()}, halcyra::Bytes(31, 0x42));
  session->start();
  runUntilPhase(Phase::failed);
  EXPECT_EQ(session->error(), s(texts::notCompleted));
  // The key is needed for the claim, so the attempt ends before any request reaches the shop. A
  // missing secret shows unavailable, but one of the wrong size shows notCompleted.
  EXPECT_TRUE(shop.requests().empty());
}

// --- start, submit and pause against running work ---

TEST_F(RemoteEnrollmentSessionTest, StartWhileContactingChangesNothing) {
  coordinate(offering("setup"));
  session->start();
  // The first start() has already published contacting when it returns, so the second one meets a
  // running attempt. Equal counts show that it did not even clear the error or rewrite the
  // message.
  const int before = announcements;
  session->start();
  EXPECT_EQ(announcements, before);
  runUntilPhase(Phase::accountSetup);
  EXPECT_EQ(shopCalls("/v3/enrollment/start"), 1u);
}

TEST_F(RemoteEnrollmentSessionTest, StartInAccountSetupOrWaitingBeginsAfreshWithoutAnError) {
  // Makes the fake engine refuse a start while another session is open, so a restart that did not
  // wait for the old tunnel would end in failed.
  fake.setOneSessionAtATime(true);
  for (const char* statusPhase : {"account-setup", "pending"}) {
    reachOnboarded(statusPhase);
    const Phase reached = session->phase();
    const std::size_t starts = fake.starts().size();
    session->start();
    EXPECT_EQ(session->phase(), Phase::contacting);
    // The phase alone would not do, because the restarted attempt ends in the same phase as the
    // old one. The additional start proves that a second tunnel was opened.
    runUntil([&] { return fake.starts().size() == starts + 1 && session->phase() == reached; });
    if (reached == Phase::waitingApproval) runUntil([&] { return clock.pendingTimers() > 0; });
    // The old tunnel stopped before the new one started: the engine took it.
    EXPECT_EQ(fake.stops().size(), starts) << statusPhase;
    // The old attempt is cancelled by the restart, and its cancellation must not appear as an
    // error to the user.
    EXPECT_EQ(session->error(), std::nullopt) << statusPhase;
  }
  for (const auto& error : published().errors) EXPECT_EQ(error, std::nullopt);
}

TEST_F(RemoteEnrollmentSessionTest, PauseWhileConnectingStopsTheTunnelAndTheCancelledAttemptPublishesNothing) {
  // Holds the health reply back, which keeps the attempt suspended in connecting until release()
  // is called.
  onboarding.holdNext("health");
  coordinate(offering("setup"));
  session->start();
  runUntil([&] { return onboarding.holding(); });
  EXPECT_EQ(session->phase(), Phase::connecting);

  // pause() is awaited to its end, which includes the stop of the tunnel, so the stop can be
  // checked right after it.
  co::runToCompletion(main.get(), session->pause());
  EXPECT_EQ(session->phase(), Phase::stopped);
  EXPECT_EQ(session->message(), texts::paused);
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});
  EXPECT_EQ(session->diagnostics(), (nlohmann::json{{"phase", "stopped"}, {"OSRoutesChanged", false}}));

  // The health reply arrives for the cancelled attempt: nothing changes any more.
  const int before = announcements;
  // Once the fixture lets go of its token, only the callback in the session's state holds it. The
  // suspended attempt keeps that state alive after the session is dropped, so the token expires
  // only when the attempt has ended. TearDown() then finds nothing left to wait for.
  const std::weak_ptr<int> working = sessionAlive;
  sessionAlive.reset();
  session.reset();
  onboarding.release();
  runUntil([&] { return working.expired(); });
  EXPECT_EQ(announcements, before);
  // The only call is health. The cancelled attempt did not go on to status when its reply arrived.
  EXPECT_EQ(onboarding.calls().size(), 1u);
  EXPECT_EQ(fake.stops().size(), 1u);
}

TEST_F(RemoteEnrollmentSessionTest, PauseOnAnIdleOrFailedSessionStopsAndKeepsTheError) {
  co::runToCompletion(main.get(), session->pause());
  EXPECT_EQ(session->phase(), Phase::stopped);
  EXPECT_EQ(session->message(), texts::paused);
  EXPECT_EQ(session->error(), std::nullopt);

  coordinate(offering("absent", "denied"));
  session->start();
  runUntilPhase(Phase::failed);
  co::runToCompletion(main.get(), session->pause());
  EXPECT_EQ(session->phase(), Phase::stopped);
  // pause() replaces the phase and the message but leaves the error, so the user can still read
  // why the attempt had failed.
  EXPECT_EQ(session->error(), s(texts::notApproved));
  EXPECT_TRUE(hasCapabilitySecret());
}

TEST_F(RemoteEnrollmentSessionTest, ASubmissionThatFailsReturnsToAccountSetupWithTheTunnelOpen) {
  reachOnboarded("account-setup");
  onboarding.reply("create", 409, nlohmann::json{{"error", "That password is too short."}});
  session->submit("short");
  // Waits for the error as well as the phase, because the two are published one after the other
  // and the order between them should not matter here.
  runUntil([&] { return session->phase() == Phase::accountSetup && session->error().has_value(); });
  EXPECT_EQ(session->error(), "That password is too short.");
  EXPECT_EQ(session->message(), texts::submitAgain);
  // A refused submission is not a failed attempt: the tunnel stays open, and the user can correct
  // the password without a new claim.
  EXPECT_TRUE(fake.stops().empty());
  EXPECT_TRUE(session->diagnostics().contains("transport"));

  // A second submission fetches a new challenge and goes on.
  onboarding.replyDefault("create");
  submitAccepted("long enough now");
  // One challenge came with the onboarding and one with each of the two submissions. A used
  // challenge is not sent again, which the comparison of the two identifiers confirms.
  EXPECT_EQ(onboarding.calls("challenge").size(), 3u);
  const auto creates = onboarding.calls("create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(creates[0].payload["challengeID"], creates[1].payload["challengeID"]);
}

TEST_F(RemoteEnrollmentSessionTest, ACreateReplyWithoutThisComputersDeviceIsRefused) {
  reachOnboarded("account-setup");
  auto other = onboarding.status("pending", true);
  other["device"]["id"] = halcyra::Uuid::random().upperText();
  onboarding.reply("create", 200, other);
  session->submit("pw");
  // submit() leaves accountSetup at once, so reaching that phase again means that the submission
  // has been refused.
  runUntil([&] { return session->phase() == Phase::accountSetup; });
  EXPECT_EQ(session->error(), s(texts::notCompleted));
  // The device is compared before anything is reported, so a reply for another device never
  // reaches onPending.
  EXPECT_TRUE(events.empty());
}

TEST_F(RemoteEnrollmentSessionTest, SubmitOutsideAccountSetupOrInAnUnsignedBuildChangesNothing) {
  session->submit("pw");
  EXPECT_EQ(announcements, 0);
  reachOnboarded("account-setup");
  // The session asks through a callback that reads this flag, so the change takes effect on the
  // session already running.
  signedBuild = false;
  const int before = announcements;
  session->submit("pw");
  EXPECT_EQ(announcements, before);
  EXPECT_EQ(session->phase(), Phase::accountSetup);
  EXPECT_TRUE(onboarding.calls("create").empty());
}

TEST_F(RemoteEnrollmentSessionTest, AnUnsignedBuildFailsWithTheInstallSentenceAndKeepsTheMessage) {
  signedBuild = false;
  session->start();
  EXPECT_EQ(session->phase(), Phase::failed);
  EXPECT_EQ(session->error(), s(texts::unsignedBuild));
  // The check comes before anything else in start(), so the message keeps its initial empty text
  // and is not replaced by failedSaved.
  EXPECT_EQ(session->message(), "");
  // Runs whatever might have been queued. Only after that do the empty requests show that no
  // attempt was begun in the background.
  co::drain(main.get());
  EXPECT_TRUE(shop.requests().empty());
  EXPECT_TOVEL_ERROR(RemoteEnrollmentSession::storeCapability(invitation.file(), verified, services()),
                     TovelError::foundationOnly);
}

TEST_F(RemoteEnrollmentSessionTest, TheDeviceNameIsTheComputersNameCleanedOrLinux) {
  struct Case {
    std::optional<std::string> computerName;
    std::string sent;
  };
  // The line break is removed without a space, 100 characters are cut to 80, and a computer
  // without a name is sent as "Linux".
  const std::vector<Case> cases{{std::string("Robin's\nLaptop"), "Robin'sLaptop"},
                                {std::string(100, 'n'), std::string(80, 'n')},
                                {std::nullopt, "Linux"}};
  coordinate(offering("setup"));
  for (const auto& c : cases) {
    computer = c.computerName;
    session->start();
    runUntilPhase(Phase::accountSetup);
    // Every restart fetches a new challenge, so the last call is the one of this case.
    EXPECT_EQ(onboarding.calls("challenge").back().payload["deviceName"], c.sent);
  }
}

TEST_F(RemoteEnrollmentSessionTest, ACapabilitySecretThatCannotBeDeletedStillEndsApproved) {
  coordinate(offering("approval", "approved"));
  // The deletion comes after the approval was handed over. Its failure must not undo the approval,
  // so the session ends approved and the secret stays behind.
  secrets->failNext(MemorySecretStore::Operation::remove, -25308);
  session->start();
  runUntilPhase(Phase::approved);
  EXPECT_TRUE(hasCapabilitySecret());
}

TEST_F(RemoteEnrollmentSessionTest, AnApprovalThatTheModelRefusesFailsTheAttempt) {
  approvalThrows = true;
  coordinate(offering("approval", "approved"));
  session->start();
  runUntilPhase(Phase::failed);
  EXPECT_EQ(session->error(), s(texts::notCompleted));
  // The callback threw before the deletion was reached, so the secret is still there for another
  // attempt.
  EXPECT_TRUE(hasCapabilitySecret());
}

TEST_F(RemoteEnrollmentSessionTest, DiagnosticsCarryTheTransportsStatisticsOnlyWhileOneIsHeld) {
  EXPECT_EQ(session->diagnostics(), (nlohmann::json{{"phase", "idle"}, {"OSRoutesChanged", false}}));
  reachOnboarded("account-setup");
  // The transport entry exists because the tunnel is kept open in accountSetup. In the idle
  // session above, and after a stop, the key is absent rather than null.
  EXPECT_EQ(session->diagnostics(),
            (nlohmann::json{{"phase", "accountSetup"},
                            {"OSRoutesChanged", false},
                            {"transport",
                             {{"OSRoutesChanged", false},
                              {"handshakeVerified", true},
                              {"tlsVerified", false},
                              {"transportState", "direct-path-ready"}}}}));
}

TEST_F(RemoteEnrollmentSessionTest, SubscribersAreToldBeforeTheChangeTakesEffect) {
  std::vector<Phase> seenInside;
  auto inside = session->changes().subscribe([&](Field field) {
    if (field == Field::phase) seenInside.push_back(session->phase());
  });
  coordinate(offering("approval", "approved"));
  session->start();
  runUntilPhase(Phase::approved);
  // The phase is announced twice, for contacting and for approved. Inside each call the session
  // still shows the value before it, so a subscriber that needs the new value has to read it
  // later.
  EXPECT_EQ(seenInside, (std::vector<Phase>{Phase::idle, Phase::contacting}));
}

// --- the capability secret ---

TEST_F(RemoteEnrollmentSessionTest, StoringTheCapabilityTakesOnlyTheBase64TextOf32Bytes) {
  // SetUp() stored the secret, so it is removed first. Otherwise the check after the loop could
  // not tell whether a refused file had been stored.
  capabilities.delete_(invitation.invitationID);
  const auto fileWith = [&](const std::string& text) {
    RemoteInvitationFile file = invitation.file();
    file.capabilitySecret = halcyra::SecretBytes(halcyra::asBytes(text));
    return file;
  };
  // The first two texts are valid base64 of the wrong length, 31 and 33 bytes. The last one is the
  // correct text with a space in front, which must be refused and not trimmed.
  for (const std::string& text : {halcyra::base64Encode(halcyra::Bytes(31, 1)),
                                  halcyra::base64Encode(halcyra::Bytes(33, 1)), std::string("not base64!"),
                                  " " + TestRemoteInvitation::capabilitySecretText()}) {
    SCOPED_TRACE(text);
    EXPECT_TOVEL_ERROR(RemoteEnrollmentSession::storeCapability(fileWith(text), verified, services()),
                       TovelError::invalidKey);
  }
  EXPECT_FALSE(hasCapabilitySecret());
  RemoteEnrollmentSession::storeCapability(invitation.file(), verified, services());
  EXPECT_EQ(capabilities.load(invitation.invitationID), TestRemoteInvitation::capabilitySecret());
}

// --- restoring ---

TEST_F(RemoteEnrollmentSessionTest, RestoringAnExpiredInvitationSucceedsAndTheShopDecides) {
  // Moves the clock one day past the end of the invitation's lifetime. restore() accepts it all
  // the same, since refusing an expired invitation is left to the shop.
  clock.advance(std::chrono::seconds(TestRemoteInvitation::lifetime + 86400));
  const auto restored = RemoteEnrollmentSession::restore(registration, invitation.shop().trust(), services());
  EXPECT_EQ(restored->phase(), Phase::idle);
  EXPECT_EQ(restored->invitation().metadata, verified.metadata);
  EXPECT_EQ(restored->registration(), registration);
}

TEST_F(RemoteEnrollmentSessionTest, RestoringAfterTheApprovalFailsForTheSecretIsGone) {
  coordinate(offering("approval", "approved"));
  session->start();
  runUntilPhase(Phase::approved);
  try {
    (void)RemoteEnrollmentSession::restore(registration, invitation.shop().trust(), services());
    ADD_FAILURE() << "restored without a capability secret";
  } catch (const KeychainFailure& failure) {
    // The exact status matters: it shows that the secret is missing, and not that the store failed
    // in some other way.
    EXPECT_EQ(failure.status(), keychainStatus::itemNotFound);
  }
}

TEST_F(RemoteEnrollmentSessionTest, RestoringForAnotherShopOrVersionIsWrongShopBeforeTheStoreIsAsked) {
  TrustedSite otherShop = invitation.shop().trust();
  otherShop.siteID = halcyra::Uuid::random();
  RemoteEnrollmentRegistration version2 = registration;
  version2.version = 2;
  // restore() has to read the capability secret, so an unchanged count of reads proves that shop
  // and version were compared first.
  const std::size_t asked = secrets->calls(MemorySecretStore::Operation::copyValue);
  EXPECT_TOVEL_ERROR(RemoteEnrollmentSession::restore(registration, otherShop, services()), TovelError::wrongShop);
  EXPECT_TOVEL_ERROR(RemoteEnrollmentSession::restore(version2, invitation.shop().trust(), services()),
                     TovelError::wrongShop);
  EXPECT_EQ(secrets->calls(MemorySecretStore::Operation::copyValue), asked);
}

// --- the mends ---

// A refused reply invalidates the coordination client; a resubmission must claim
// through a fresh one, or it could never succeed before the next start().
TEST_F(RemoteEnrollmentSessionTest, AResubmissionAfterARefusedClaimClaimsThroughAFreshClient) {
  reachOnboarded("account-setup");
  submitAccepted();
  coordinate({{"start", {{"status", 500}}}});
  advanceWhenAsleep(15s);
  // submitAccepted() left the session in waitingApproval, so accountSetup can only come from the
  // refused claim.
  runUntil([&] { return session->phase() == Phase::accountSetup; });
  EXPECT_EQ(session->error(), s(texts::notCompleted));

  coordinate(offering("approval", "approved"));
  submitAccepted();
  advanceWhenAsleep(15s);
  // Also ends when the submission fails again, so a fault gives a failed check with the error's
  // text instead of an endless wait.
  runUntil([&] { return session->phase() == Phase::approved || session->phase() == Phase::accountSetup; });
  EXPECT_EQ(session->phase(), Phase::approved) << session->error().value_or("");
  // One client was made by the first attempt and one by the resubmission after the refusal.
  EXPECT_EQ(coordinationOrigins.size(), 2u);
}

// The engine runs one bootstrap session at a time: a new attempt must not start it
// while the stop of the tunnel that a failed attempt let go of is still running.
TEST_F(RemoteEnrollmentSessionTest, ANewAttemptWaitsForTheStopOfTheTunnelAFailedAttemptLetGo) {
  fake.setOneSessionAtATime(true);
  reachOnboarded("pending");
  fake.holdStops();
  coordinate(offering("absent", "denied"));
  advanceWhenAsleep(15s);
  runUntil([&] { return fake.stopsBegun() == 1; });
  // The failing attempt awaits the stop before it publishes failed. While the stop is held, the
  // old phase is still shown and start() meets an attempt that is half finished.
  ASSERT_EQ(session->phase(), Phase::waitingApproval);

  coordinate(offering("setup"));
  session->start();
  // Ends as soon as the new attempt waits for the stop, or has wrongly started a second tunnel.
  // Either way the next line can judge it.
  runUntil([&] { return session->waitsForTransportStop() || fake.starts().size() == 2; });
  EXPECT_EQ(fake.starts().size(), 1u);
  fake.releaseStops();
  runUntil([&] {
    return session->phase() == Phase::failed || (fake.starts().size() == 2 && clock.pendingTimers() > 0);
  });
  EXPECT_EQ(session->phase(), Phase::waitingApproval);
  EXPECT_EQ(session->error(), std::nullopt);
  const auto phases = published().phases;
  // The held attempt was no longer the current one when its stop returned, so its failure must not
  // be published over the new attempt.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::failed), 0);
}

}  // namespace
}  // namespace tovel::remotesessiontest
