/*
 * Drives one remote setup as a chain of coroutines over a State that the session shares with its
 * running work. Starting renews the attempt identifier and spawns a run, which claims an offer at
 * the coordination service and then either finishes on an approval or goes on to onboarding. A
 * submitted password continues the same attempt. After a wait, steps compare their own copy of the
 * identifier with the one in the State, so replacing it is enough to silence older work. Failing
 * and pausing both let go of the coordination client and the bootstrap transport.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"

#include <chrono>
#include <variant>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/RemoteEnrollmentSession/ComputerName.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSessionState.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentTexts.h"
#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"
#include "common/Base64.h"

namespace tovel {

namespace texts = remote_enrollment_texts;
using Phase = RemoteEnrollmentPhase;

namespace {

// Pause between two polls of one open ticket that has no offer yet; a ticket with 10 s left
// therefore gets at most 20 polls.
constexpr auto pollInterval = std::chrono::milliseconds(500);
// Wait before each new claim while the shop has not decided. It is counted from the end of the
// previous claim, so claims start a little more than 15 s apart.
constexpr auto approvalInterval = std::chrono::seconds(15);

// Fills what the caller left empty. The clock has to be settled before the client factory, which
// captures it. The secret store has no default and stays as given.
RemoteEnrollmentServices completed(RemoteEnrollmentServices services) {
  if (services.context == nullptr) services.context = g_main_context_default();
  if (services.clock == nullptr) services.clock = &co::Clock::system();
  if (services.engine == nullptr) services.engine = &BootstrapEngine::linked();
  if (!services.makeCoordinationClient) {
    // The pointer is captured by value: a reference to services would dangle once this function
    // returns. The clock must outlive the factory.
    co::Clock* clock = services.clock;
    services.makeCoordinationClient = [clock](const std::string& origin) {
      return std::make_unique<RemoteIntroductionClient>(origin, *clock);
    };
  }
  if (!services.computerName) services.computerName = [] { return computerName(); };
  if (!services.isSignedBuild) services.isSignedBuild = [] { return isSignedBuild(); };
  return services;
}

// Repeats the fallback of completed() because storeCapability is static and gets the caller's
// services, in which the test may still be unset.
bool isSigned(const RemoteEnrollmentServices& services) {
  return services.isSignedBuild ? services.isSignedBuild() : isSignedBuild();
}

// The key store reads the time through the session's clock, so a clock put in by a test governs
// both.
DeviceKeyStore::Services keyServices(const RemoteEnrollmentServices& services) {
  co::Clock* clock = services.clock;
  return DeviceKeyStore::Services{services.secrets, {}, [clock] { return clock->unixSeconds(); }};
}

}  // namespace

// The parameter is moved from at once, so the later initialisers read the member. Initialisation
// follows declaration order, not this list: State must declare services ahead of what is built
// from it, and registration ahead of keys and caps.
RemoteEnrollmentSession::State::State(VerifiedRemoteInvitation verified, RemoteEnrollmentRegistration record,
                                      RemoteEnrollmentServices given)
    : services(completed(std::move(given))),
      context(services.context),
      clock(*services.clock),
      registration(std::move(record)),
      invitation(std::move(verified)),
      keys(keyServices(services), std::nullopt, registration.siteID),
      caps(services.secrets, registration.siteID) {}

// Announces without comparing, so setting the same phase again also reaches subscribers.
void RemoteEnrollmentSession::State::setPhase(RemoteEnrollmentPhase value) {
  changes.announce(Field::phase);
  phase = value;
}

void RemoteEnrollmentSession::State::setMessage(std::string_view value) {
  changes.announce(Field::message);
  message = std::string(value);
}

// An empty value clears the error, as start() and submit() do before new work.
void RemoteEnrollmentSession::State::setError(std::optional<std::string> value) {
  changes.announce(Field::error);
  error = std::move(value);
}

void RemoteEnrollmentSession::State::setAccountExists(bool value) {
  changes.announce(Field::accountExists);
  accountExists = value;
}

// --- the session's own operations ---

RemoteEnrollmentSession::RemoteEnrollmentSession(VerifiedRemoteInvitation invitation,
                                                 RemoteEnrollmentRegistration registration,
                                                 RemoteEnrollmentServices services)
    : state_(std::make_shared<State>(std::move(invitation), std::move(registration), std::move(services))) {}

RemoteEnrollmentSession::~RemoteEnrollmentSession() {
  // Running work sees a new attempt at its next checkpoint and publishes nothing.
  state_->attempt = halcyra::Uuid::random();
  // Cancelled after the attempt is renewed, so work that ends because of this already fails the
  // attempt test in run() and does not reach fail().
  state_->task.cancel();
}

// The secret is filed under the shop and the invitation, the same pair claim() uses to load it
// again.
void RemoteEnrollmentSession::storeCapability(const RemoteInvitationFile& file,
                                              const VerifiedRemoteInvitation& invitation,
                                              const RemoteEnrollmentServices& services) {
  if (!isSigned(services)) throw TovelError(TovelError::foundationOnly);
  // A view over the file's bytes, which avoids another copy of the secret in an ordinary string.
  const std::string_view text(reinterpret_cast<const char*>(file.capabilitySecret.data()),
                              file.capabilitySecret.size());
  auto decoded = halcyra::base64Decode(text);
  if (!decoded) throw TovelError(TovelError::invalidKey);
  const halcyra::SecretBytes secret(std::move(*decoded));
  // 32 bytes are 44 characters of base64, padding included. Text that decodes to another length is
  // refused here, before it replaces anything in the store.
  if (secret.size() != 32) throw TovelError(TovelError::invalidKey);
  RemoteCapabilityStore(services.secrets, invitation.trust.siteID).save(secret.bytes(), invitation.metadata.invitationID);
}

void RemoteEnrollmentSession::start() {
  State& s = *state_;
  if (!isSigned(s.services)) {
    s.setPhase(Phase::failed);
    s.setError(std::string(texts::unsignedBuild));
    return;
  }
  // In other phases, such as accountSetup or waitingApproval, a start goes through and gives up
  // the attempt in progress.
  if (s.phase == Phase::contacting || s.phase == Phase::connecting || s.phase == Phase::submitting) return;
  s.task.cancel();
  s.attempt = halcyra::Uuid::random();
  s.setError(std::nullopt);
  // Set before the task is spawned, so a second start() straight after this one returns at the
  // test above.
  s.setPhase(Phase::contacting);
  s.setMessage(texts::contacting);
  s.task = co::spawn(s.context, remote_enrollment::run(state_, s.attempt));
}

void RemoteEnrollmentSession::submit(std::string_view password) {
  State& s = *state_;
  // Setting the phase to submitting below makes a second submit() return here, so one password
  // entry leads to one submission.
  if (!isSigned(s.services) || s.phase != Phase::accountSetup) return;
  // The attempt stays: the submission continues the attempt that reached accountSetup.
  s.setError(std::nullopt);
  s.setPhase(Phase::submitting);
  s.setMessage(s.accountExists ? texts::verifyingAccount : texts::savingRequest);
  // The coroutine can outlive this call while the view belongs to the caller, so it gets its own
  // copy.
  halcyra::SecretBytes typed(halcyra::asBytes(password));
  s.task = co::spawn(s.context, remote_enrollment::submission(state_, s.attempt, std::move(typed)));
}

co::Task<void> RemoteEnrollmentSession::pause() { return remote_enrollment::pause(state_); }

nlohmann::json RemoteEnrollmentSession::diagnostics() const {
  nlohmann::json entry = {{"phase", rawValue(state_->phase)}, {"OSRoutesChanged", false}};
  // The entry disappears as soon as stopTransport() has taken the transport out of the state, even
  // while it is still stopping.
  if (state_->transport) entry["transport"] = state_->transport->stats();
  return entry;
}

RemoteEnrollmentPhase RemoteEnrollmentSession::phase() const { return state_->phase; }
const std::string& RemoteEnrollmentSession::message() const { return state_->message; }
const std::optional<std::string>& RemoteEnrollmentSession::error() const { return state_->error; }
bool RemoteEnrollmentSession::accountExists() const { return state_->accountExists; }
const RemoteEnrollmentRegistration& RemoteEnrollmentSession::registration() const { return state_->registration; }
const VerifiedRemoteInvitation& RemoteEnrollmentSession::invitation() const { return state_->invitation; }
co::ChangeSignal<RemoteEnrollmentSession::Field>& RemoteEnrollmentSession::changes() { return state_->changes; }
void RemoteEnrollmentSession::setOnPending(PendingCallback callback) { state_->onPending = std::move(callback); }
void RemoteEnrollmentSession::setOnApproved(ApprovedCallback callback) { state_->onApproved = std::move(callback); }
bool RemoteEnrollmentSession::waitsForTransportStop() const { return !state_->stopWaiters.empty(); }

// Rethrows to choose by type, so the pointer must not be null. A shop's HTTP failure shows its own
// text. Three setup errors have their own sentence and the rest share one: a ticket that expired,
// staleObservation, reads as notCompleted.
std::string RemoteEnrollmentSession::userMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ShopHTTPError& failure) {
    return failure.what();
  } catch (const TovelError& failure) {
    switch (failure.errorCase()) {
      case TovelError::expiredInvitation: return std::string(texts::expiredInvitation);
      case TovelError::revokedDevice: return std::string(texts::revokedDevice);
      case TovelError::notApproved: return std::string(texts::notApproved);
      default: return std::string(texts::notCompleted);
    }
  } catch (...) {
    return std::string(texts::unavailable);
  }
}

// --- the steps ---

namespace remote_enrollment {

// Cancellation is tested first, so a task that is both cancelled and replaced ends with
// CancellationError.
co::Task<void> checkpoint(SessionState session, halcyra::Uuid attempt) {
  co_await co::checkCancelled();
  if (session->attempt != attempt) throw TovelError(TovelError::staleObservation);
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The failure is carried out of the handler because co_await is not allowed inside a catch block,
// and fail() has to wait for the transport.
co::Task<void> run(SessionState session, halcyra::Uuid attempt) {
  std::exception_ptr failure;
  try {
    RemoteEnrollmentOffer offer = co_await fetchOffer(session, attempt);
    co_await checkpoint(session, attempt);
    if (auto* approved = std::get_if<RemoteEnrollmentOffer::Approved>(&offer.value)) {
      // finish() needs a member, and reading the empty optional below would be undefined.
      if (!approved->invitation.memberID) throw TovelError(TovelError::wrongDevice);
      co_await finish(session, attempt, approved->receipt, *approved->invitation.memberID);
    } else {
      co_await onboard(session, attempt, std::get<RemoteEnrollmentOffer::Setup>(std::move(offer.value)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A replaced or cancelled attempt ends silently; otherwise its error would overwrite what the
  // newer attempt or the pause has published.
  if (failure && session->attempt == attempt && !isCancellation(failure)) co_await fail(session, failure, attempt);
}

// Signs a new claim for each call, dated by the session's clock. The length is checked again
// because the secret comes from the store, not from storeCapability() directly.
RemoteEnrollmentClaim claim(const RemoteEnrollmentSession::State& session) {
  const auto& record = session.registration;
  // Overwritten when it goes, however the signing ends.
  const halcyra::SecretBytes secret = session.caps.load(record.invitationID);
  if (secret.size() != 32) throw TovelError(TovelError::keyUnavailable);
  return RemoteEnrollmentClaim::makeSigned(secret.bytes(), record.siteID, record.invitationID, record.setupIdentity,
                                           record.employeeIdentity, session.now());
}

// Makes one whole claim: start a ticket, poll it until there is an offer, close it. The client
// stays in the state for the next claim.
co::Task<RemoteEnrollmentOffer> fetchOffer(SessionState session, halcyra::Uuid attempt) {
  co_await checkpoint(session, attempt);
  // A client that refused a reply has invalidated itself and would fail every later
  // call without reaching the network: the next claim gets a fresh one.
  if (session->metadata && session->metadata->isInvalidated()) session->metadata.reset();
  if (!session->metadata) {
    const auto& origin = session->invitation.bootstrap.coordinationOrigin;
    if (!origin) throw TovelError(TovelError::invalidConfiguration);
    session->metadata = session->services.makeCoordinationClient(*origin);
  }
  // Kept here too, so that a pause clearing the field cannot end the client mid-call.
  const std::shared_ptr<RemoteIntroductionClient> client = session->metadata;
  const RemoteEnrollmentClaim signedClaim = claim(*session);
  const RemoteIntroductionClient::Ticket ticket = co_await client->start(signedClaim);

  std::optional<RemoteEnrollmentOffer> offer;
  std::exception_ptr failure;
  try {
    // Inside the try, so that an attempt replaced while the ticket was being opened still closes
    // it.
    co_await checkpoint(session, attempt);
    while (!offer) {
      // The expiry second itself counts as expired: at 100 a ticket that expires at 100 is not
      // polled again.
      if (session->now() >= ticket.expiresAt) throw TovelError(TovelError::staleObservation);
      co_await checkpoint(session, attempt);
      RemoteIntroductionClient::State state = co_await client->poll(ticket);
      co_await checkpoint(session, attempt);
      if (state.phase == "denied") throw TovelError(TovelError::notApproved);
      if (!state.offer) {
        co_await session->clock.sleepFor(pollInterval, co::ClockKind::continuous);
        continue;
      }
      // The offer is checked against this ticket's request and the very claim that was sent, so an
      // answer to another claim does not count.
      offer = session->invitation.verifyOffer(*state.offer, ticket.requestID, signedClaim, session->now());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Every way out closes the ticket first; how the close ends does not matter.
  try {
    co_await client->close(ticket);
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*offer);
}

// Sleeps first, since the caller has just been told that the request is undecided. The loop ends
// with an approval or with an exception, which is left to the caller.
co::Task<void> waitForApproval(SessionState session, halcyra::Uuid attempt) {
  for (;;) {
    co_await session->clock.sleepFor(approvalInterval, co::ClockKind::continuous);
    co_await checkpoint(session, attempt);
    RemoteEnrollmentOffer offer = co_await fetchOffer(session, attempt);
    co_await checkpoint(session, attempt);
    if (auto* approved = std::get_if<RemoteEnrollmentOffer::Approved>(&offer.value)) {
      if (!approved->invitation.memberID) throw TovelError(TovelError::wrongDevice);
      co_await finish(session, attempt, approved->receipt, *approved->invitation.memberID);
      co_return;
    }
    // Not decided yet: the tunnel stays open and the next claim follows.
    session->setMessage(texts::stillWaiting);
  }
}

co::Task<void> fail(SessionState session, std::exception_ptr error, halcyra::Uuid attempt) {
  co_await stopTransport(session);
  // Stopping suspends, and a new start() may have come in meanwhile. Without this second test the
  // old failure would drop the new attempt's client and show it as failed.
  if (session->attempt != attempt) co_return;
  if (session->metadata) {
    session->metadata->invalidate();
    session->metadata.reset();
  }
  session->setError(RemoteEnrollmentSession::userMessage(error));
  session->setPhase(Phase::failed);
  session->setMessage(texts::failedSaved);
}

co::Task<void> stopTransport(SessionState session) {
  // Taken out before the wait, so a second call finds nothing to stop, and the local pointer keeps
  // the transport alive until it has stopped.
  std::shared_ptr<BootstrapTransport> transport = std::exchange(session->transport, nullptr);
  if (!transport) co_return;
  ++session->stopsInFlight;
  co_await transport->stop();
  // Waiters are released by the last stop. With two overlapping, the first to end takes the count
  // from 2 to 1 and wakes nobody; the second reaches 0. The list is emptied before resolving, so a
  // waiter added meanwhile lands in a new one.
  if (--session->stopsInFlight == 0) {
    for (const auto& waiter : std::exchange(session->stopWaiters, {})) waiter.resolve(true);
  }
}

co::Task<void> awaitTransportStops(SessionState session) {
  // Tested again after waking, because another stop may have begun before this coroutine resumed.
  while (session->stopsInFlight > 0) {
    co::ReplySlot<bool> stopped;
    session->stopWaiters.push_back(stopped);
    co_await stopped.wait();
  }
}

co::Task<void> pause(SessionState session) {
  // Renewed first, so whatever the following steps wake up already counts as replaced.
  session->attempt = halcyra::Uuid::random();
  session->task.cancel();
  session->task = co::TaskHandle();
  if (session->metadata) {
    session->metadata->invalidate();
    session->metadata.reset();
  }
  co_await stopTransport(session);
  // Published after the transport has stopped, so a reader who sees stopped knows that this tunnel
  // is down.
  session->setPhase(Phase::stopped);
  session->setMessage(texts::paused);
}

}  // namespace remote_enrollment
}  // namespace tovel
