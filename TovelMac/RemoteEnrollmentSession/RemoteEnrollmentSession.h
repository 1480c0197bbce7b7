#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "TovelCore/Remote/RemoteAccountPurpose.h"
#include "TovelCore/Remote/RemoteAccountRequest.h"
#include "TovelCore/Remote/RemoteEmployeeReceipt.h"
#include "TovelCore/Remote/RemoteEnrollmentClaim.h"
#include "TovelCore/Remote/RemoteEnrollmentOffer.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
#include "TovelMac/KeyStore/DeviceIdentity.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "TovelMac/KeyStore/SecretStore.h"
#include "TovelMac/RemoteEnrollmentSession/BootstrapEngine.h"
#include "TovelMac/RemoteEnrollmentSession/BootstrapTransport.h"
#include "TovelMac/RemoteEnrollmentSession/OnboardingReplies.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentPhase.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentRegistration.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteIntroductionClient.h"
#include "TovelMac/Runtime/ChangeSignal.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/Runtime/Task.h"
#include "common/SecretBytes.h"
#include "common/Uuid.h"

namespace tovel {

// What a remote setup runs on. The application model fills in the secret store; the
// rest has working defaults.
struct RemoteEnrollmentServices {
  // The main actor: every step and both callbacks run in this context. Null: the
  // process's default main context.
  GMainContext* context = nullptr;
  co::Clock* clock = &co::Clock::system();
  std::shared_ptr<SecretStore> secrets;
  const BootstrapEngine* engine = &BootstrapEngine::linked();
  // Remote setup needs a signed build; unset: the trusted-installation test of this
  // process (isSignedBuild()).
  std::function<bool()> isSignedBuild;
  // The coordination client for an origin; unset: one with the system's roots.
  std::function<std::unique_ptr<RemoteIntroductionClient>(const std::string& origin)> makeCoordinationClient;
  // The computer's name as the person gave it; unset: computerName().
  std::function<std::optional<std::string>()> computerName;
};

// One shop's remote setup: claims with the invitation's capability key at the shop's
// coordination service, opens the bootstrap tunnel on a setup offer, talks to the
// shop's onboarding interface through it, waits for the administrator's approval and
// hands it to the application model.
//
// Main actor only. Observable: phase, message, error and accountExists are published;
// every assignment of one of them is announced through changes() before it takes
// effect (so a subscriber reading the session inside its callback sees the old value):
//
//   auto watching = session.changes().subscribe([&](RemoteEnrollmentSession::Field field) {
//     g_idle_add(redraw, window);   // reads session.phase() etc. once the change is made
//   });
//
// Every step that resumes after a wait passes a checkpoint: a cancelled task ends with
// CancellationError and a step of a replaced attempt with staleObservation; neither
// publishes anything. The session's state lives as long as its running work: dropping
// the session renews the attempt and cancels its task, which ends at its next
// checkpoint and takes a bootstrap transport still open with it.
class RemoteEnrollmentSession final {
 public:
  enum class Field { phase, message, error, accountExists };

  using Health = OnboardingHealth;
  using Device = OnboardingDevice;
  using AccountStatus = OnboardingAccountStatus;
  using AccountChallenge = OnboardingAccountChallenge;

  // Called when the shop reports this computer's device, with its signed pairing
  // invitation (not opened here) and member; what it throws ends the step.
  using PendingCallback = std::function<void(const SignedDocument& invitation, const halcyra::Uuid& memberID)>;
  // Awaited on approval; what it throws ends the attempt.
  using ApprovedCallback =
      std::function<co::Task<void>(const RemoteEmployeeReceipt& receipt, const halcyra::Uuid& memberID)>;

  // Starts nothing and tests nothing. The device key store is this shop's, with no
  // check identifier; the capability store this shop's.
  RemoteEnrollmentSession(VerifiedRemoteInvitation invitation, RemoteEnrollmentRegistration registration,
                          RemoteEnrollmentServices services);
  ~RemoteEnrollmentSession();
  RemoteEnrollmentSession(const RemoteEnrollmentSession&) = delete;
  RemoteEnrollmentSession& operator=(const RemoteEnrollmentSession&) = delete;

  // Puts the invitation's capability secret into the secret store before the first
  // start: foundationOnly in an unsigned build; invalidKey unless the file's secret is
  // standard base64 of exactly 32 bytes; the store's errors pass through.
  static void storeCapability(const RemoteInvitationFile& file, const VerifiedRemoteInvitation& invitation,
                              const RemoteEnrollmentServices& services);

  // A session in phase idle for a stored setup, its invitation rebuilt from the record
  // and the stored capability secret and verified again (an expired invitation is
  // accepted; the shop decides on the claim). wrongShop for a record of another
  // version or shop (before the secret store is asked); the store's, the decoder's and
  // the verification's errors pass through; wrongDevice for another invitation.
  static std::unique_ptr<RemoteEnrollmentSession> restore(const RemoteEnrollmentRegistration& registration,
                                                          const TrustedSite& trust, RemoteEnrollmentServices services);

  // Begins a new attempt and returns at once; does nothing while contacting,
  // connecting or submitting.
  void start();
  // Sends the account password; only in accountSetup and in a signed build.
  void submit(std::string_view password);
  // Stops the running setup without losing anything; returns once the bootstrap
  // transport has stopped. Never fails.
  co::Task<void> pause();
  // The setup's entry of the connection report: "phase", "OSRoutesChanged" and, while
  // a bootstrap transport is held, its "transport" statistics.
  nlohmann::json diagnostics() const;

  RemoteEnrollmentPhase phase() const;
  const std::string& message() const;
  const std::optional<std::string>& error() const;
  bool accountExists() const;
  const RemoteEnrollmentRegistration& registration() const;
  const VerifiedRemoteInvitation& invitation() const;

  co::ChangeSignal<Field>& changes();
  void setOnPending(PendingCallback callback);
  void setOnApproved(ApprovedCallback callback);

  // True while a new attempt waits for the bootstrap transport that an earlier one let
  // go to finish stopping, before it starts the engine again.
  bool waitsForTransportStop() const;

  // The sentence a failure shows.
  static std::string userMessage(const std::exception_ptr& error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovel
