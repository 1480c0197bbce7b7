#pragma once

// The state of a remote enrollment session and the steps that run on it, shared by
// the session's source files. Every step holds the state by shared pointer, so work
// that resumes after the session was dropped finds it still there and ends at its
// next checkpoint.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"

namespace tovel {

struct RemoteEnrollmentSession::State {
  State(VerifiedRemoteInvitation verified, RemoteEnrollmentRegistration record, RemoteEnrollmentServices given);

  RemoteEnrollmentServices services;
  GMainContext* context;
  co::Clock& clock;

  RemoteEnrollmentPhase phase = RemoteEnrollmentPhase::idle;
  std::string message;
  std::optional<std::string> error;
  bool accountExists = false;
  const RemoteEnrollmentRegistration registration;
  const VerifiedRemoteInvitation invitation;
  PendingCallback onPending;
  ApprovedCallback onApproved;
  DeviceKeyStore keys;
  RemoteCapabilityStore caps;
  // Shared with the step that is using it, which keeps it while the field is cleared.
  std::shared_ptr<BootstrapTransport> transport;
  std::shared_ptr<RemoteIntroductionClient> metadata;
  co::TaskHandle task;
  halcyra::Uuid attempt = halcyra::Uuid::random();
  std::optional<AccountChallenge> challenge;
  co::ChangeSignal<Field> changes;

  // Transports let go of whose stop has not yet returned, and the attempts waiting for
  // them: the engine runs one bootstrap session at a time.
  int stopsInFlight = 0;
  std::vector<co::ReplySlot<bool>> stopWaiters;

  std::int64_t now() const { return clock.unixSeconds(); }

  // Each assignment of a published field is announced first.
  void setPhase(RemoteEnrollmentPhase value);
  void setMessage(std::string_view value);
  void setError(std::optional<std::string> value);
  void setAccountExists(bool value);
};

using SessionState = std::shared_ptr<RemoteEnrollmentSession::State>;

namespace remote_enrollment {

// Cancelled: CancellationError; another attempt current: staleObservation.
co::Task<void> checkpoint(SessionState session, halcyra::Uuid attempt);
bool isCancellation(const std::exception_ptr& error);

// The coordination exchange and the failure path.
co::Task<void> run(SessionState session, halcyra::Uuid attempt);
co::Task<RemoteEnrollmentOffer> fetchOffer(SessionState session, halcyra::Uuid attempt);
RemoteEnrollmentClaim claim(const RemoteEnrollmentSession::State& session);
co::Task<void> waitForApproval(SessionState session, halcyra::Uuid attempt);
co::Task<void> fail(SessionState session, std::exception_ptr error, halcyra::Uuid attempt);

// The transport field emptied and its transport stopped (awaited), counted while it
// stops; and the wait of a new attempt for every such stop.
co::Task<void> stopTransport(SessionState session);
co::Task<void> awaitTransportStops(SessionState session);

// Onboarding through the bootstrap tunnel.
std::pair<DeviceIdentity, DeviceIdentity> identities(const RemoteEnrollmentSession::State& session);
RemoteAccountRequest accountRequest(const RemoteEnrollmentSession::State& session, RemoteAccountPurpose purpose,
                                    const std::vector<std::string>& fields);
co::Task<void> onboard(SessionState session, halcyra::Uuid attempt, RemoteEnrollmentOffer::Setup offer);
co::Task<void> loadChallenge(SessionState session, halcyra::Uuid attempt);
co::Task<void> submission(SessionState session, halcyra::Uuid attempt, halcyra::SecretBytes password);
co::Task<void> finish(SessionState session, halcyra::Uuid attempt, RemoteEmployeeReceipt receipt,
                      halcyra::Uuid memberID);

// Restoring and pausing.
co::Task<void> pause(SessionState session);

}  // namespace remote_enrollment
}  // namespace tovel
