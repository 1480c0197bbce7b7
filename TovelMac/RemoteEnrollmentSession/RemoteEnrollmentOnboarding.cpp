// Onboarding through the bootstrap tunnel: the shop's health and the account's status,
// the account challenge, the submission of the password and the approval hand-over.

#include <string>
#include <utility>
#include <vector>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/RemoteEnrollmentSession/OnboardingEnvelope.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSessionState.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentTexts.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"
#include "common/Base64.h"

namespace tovel::remote_enrollment {
namespace {

namespace texts = remote_enrollment_texts;
using Phase = RemoteEnrollmentPhase;
using State = RemoteEnrollmentSession::State;

constexpr std::string_view onboardingPath = "/api/onboarding/";
constexpr std::string_view healthPath = "/api/onboarding/health";
// onboard refuses a health reply that names any other service.
constexpr std::string_view onboardingService = "halcyra-remote-onboarding";
constexpr std::size_t deviceNameLimit = 80;

// Texts that may hold a password, overwritten however the step ends.
struct WipeTexts {
  std::vector<std::string>& texts;
  ~WipeTexts() {
    for (auto& text : texts) halcyra::wipe(text);
  }
};

// One enveloped call: the signed request and the payload through the tunnel; a reply
// of 200 to 299 decoded as Reply, any other status the shop's refusal.
template <typename Reply>
co::Task<Reply> accountCall(SessionState session, std::string call, RemoteAccountPurpose purpose,
                            std::vector<std::string_view> names, std::vector<std::string> fields) {
  // fields lives in the coroutine's frame, so the guard wipes it on return, on a throw, and when
  // the suspended coroutine is destroyed.
  const WipeTexts wipeFields{fields};
  // An own reference keeps the transport alive across the co_await below, even if
  // session->transport is replaced meanwhile.
  const std::shared_ptr<BootstrapTransport> transport = session->transport;
  // Spelled through the enumeration: g++ 12 crashes on the class's using-enum names
  // inside a template.
  if (!transport) throw TovelError(TovelErrorCode::invalidTransition);
  // The request is made from the same field list, in the same order, that the envelope then
  // carries as its payload. Changing a field between the two lines would make them disagree.
  const RemoteAccountRequest request = accountRequest(*session, purpose, fields);
  const halcyra::SecretBytes body = onboardingEnvelope(request, names, fields);
  // The transport wipes its copy once the engine has read it.
  std::optional<halcyra::Bytes> sent(std::in_place, body.bytes().begin(), body.bytes().end());
  std::string path = std::string(onboardingPath) + call;
  const BootstrapTransport::Response response = co_await transport->request(std::move(path), std::move(sent));
  if (response.status >= 200 && response.status <= 299) co_return Reply::fromJson(parseJson(response.body));
  throw ShopHTTPError::rejected(onboardingRefusalText(response.body));
}

}  // namespace

// Loads the setup and the employee device's keys, in that order, and compares their public halves
// with the record. A key stored under the right id but no longer the registered one is thus found
// before a tunnel is built with it.
std::pair<DeviceIdentity, DeviceIdentity> identities(const State& session) {
  const auto& record = session.registration;
  DeviceIdentity setup = session.keys.identity(record.setupIdentity.id, false);
  DeviceIdentity employee = session.keys.identity(record.employeeIdentity.id, false);
  if (setup.publicKey != record.setupIdentity.publicKey || employee.publicKey != record.employeeIdentity.publicKey) {
    throw TovelError(TovelError::wrongDevice);
  }
  return {std::move(setup), std::move(employee)};
}

RemoteAccountRequest accountRequest(const State& session, RemoteAccountPurpose purpose,
                                    const std::vector<std::string>& fields) {
  const auto& record = session.registration;
  // Loaded anew for each request and held only for this call, so the session keeps no copy. Any
  // length but 32 bytes counts as a missing key.
  const halcyra::SecretBytes secret = session.caps.load(record.invitationID);
  if (secret.size() != 32) throw TovelError(TovelError::keyUnavailable);
  return RemoteAccountRequest::makeSigned(secret.bytes(), purpose, record.siteID, record.invitationID,
                                          record.setupIdentity.id, record.employeeIdentity.id, fields, session.now());
}

// Runs one attempt from a fresh tunnel to the point where a person must act: health, then account
// status, then either the password form or the wait for approval. Each co_await on the tunnel is
// followed by a checkpoint for this attempt before the session is changed again.
co::Task<void> onboard(SessionState session, halcyra::Uuid attempt, RemoteEnrollmentOffer::Setup offer) {
  // A transport of an earlier attempt, and any another step let go of, must be
  // stopped before the engine can start the next one.
  co_await stopTransport(session);
  co_await awaitTransportStops(session);
  co_await checkpoint(session, attempt);

  const auto [setup, employee] = identities(*session);
  session->setPhase(Phase::connecting);
  session->setMessage(texts::opening);
  // Stored in the session before the first request, because accountCall takes its transport from
  // there.
  session->transport = std::make_shared<BootstrapTransport>(session->invitation, offer.document, setup, employee,
                                                            session->keys, *session->services.engine);
  const std::shared_ptr<BootstrapTransport> transport = session->transport;

  const BootstrapTransport::Response reply = co_await transport->request(std::string(healthPath));
  const auto health = OnboardingHealth::fromJson(parseJson(reply.body));
  co_await checkpoint(session, attempt);
  // No signed account request is sent through this tunnel until status, version, service and site
  // all match.
  if (reply.status != 200 || health.version != 1 || health.service != onboardingService ||
      health.siteID != session->registration.siteID) {
    throw TovelError(TovelError::wrongShop);
  }

  // The status call has no fields, so its body ends in "payload":{}.
  std::vector<std::string_view> noNames;
  std::vector<std::string> noFields;
  const auto status = co_await accountCall<OnboardingAccountStatus>(session, "status", RemoteAccountPurpose::status,
                                                                    std::move(noNames), std::move(noFields));
  co_await checkpoint(session, attempt);
  if (status.device && session->onPending) {
    // Called through a copy, so the callback may replace or clear session->onPending while it
    // runs.
    const auto pending = session->onPending;
    pending(status.device->invitation, status.device->memberID);
  }

  if (status.phase == "account-setup") {
    // The challenge comes first because it sets accountExists, which selects between the sign-in
    // and the create-account message.
    co_await loadChallenge(session, attempt);
    session->setPhase(Phase::accountSetup);
    session->setMessage(session->accountExists ? texts::signIn : texts::createAccount);
  } else if (status.phase == "revoked") {
    throw TovelError(TovelError::revokedDevice);
  } else {
    // Any phase word other than the two above lands here, including one this code does not know.
    session->setPhase(Phase::waitingApproval);
    session->setMessage(texts::requestSaved);
    co_await waitForApproval(session, attempt);
  }
}

// Fetches a challenge and stores it only after every check has passed; a failure leaves the
// session's earlier challenge and accountExists as they were.
co::Task<void> loadChallenge(SessionState session, halcyra::Uuid attempt) {
  const auto named = session->services.computerName();
  const std::string name =
      cleanServerText(named ? std::string_view(*named) : texts::fallbackDeviceName, deviceNameLimit);
  // Arguments named first: g++ 12 cannot build braced temporaries inside a co_await.
  std::vector<std::string_view> names{"deviceName"};
  std::vector<std::string> fields{name};
  const auto reply = co_await accountCall<OnboardingAccountChallenge>(session, "challenge",
                                                                      RemoteAccountPurpose::challenge,
                                                                      std::move(names), std::move(fields));
  co_await checkpoint(session, attempt);

  const auto& record = session->registration;
  const auto& challenge = reply.challenge;
  // The reply must concern the invited email, this site and the registered employee key. The last
  // test is easy to misread: the challenge's invitationID has to equal the reply's challengeID,
  // not the invitationID of the registration.
  if (reply.email != session->invitation.metadata.email || challenge.siteID != record.siteID ||
      challenge.deviceID != record.employeeIdentity.id || challenge.publicKey != record.employeeIdentity.publicKey ||
      challenge.invitationID != reply.challengeID) {
    throw TovelError(TovelError::wrongDevice);
  }
  session->challenge = reply;
  session->setAccountExists(reply.accountExists);
}

// Sends the password and then waits for the approval. Failures do not leave the coroutine: they
// are captured and, if still relevant, become an error sentence on the password form.
co::Task<void> submission(SessionState session, halcyra::Uuid attempt, halcyra::SecretBytes password) {
  std::exception_ptr failure;
  try {
    // Fetched again for each submission, although onboard already loaded one, so a retry does not
    // build its proof on the challenge of the failed try.
    co_await loadChallenge(session, attempt);
    if (!session->challenge) throw TovelError(TovelError::staleObservation);
    const OnboardingAccountChallenge current = *session->challenge;
    const auto& employee = session->registration.employeeIdentity;
    const auto proof = session->keys.proof(employee.id, session->invitation.bootstrap.hostPublicKey,
                                           current.challenge, session->now());

    std::vector<std::string> fields;
    // Without this the third push_back could reallocate. A short password sits inside its string
    // object, so moving it would leave its bytes behind in freed memory.
    fields.reserve(3);
    fields.push_back(current.challengeID.lowerText());
    fields.emplace_back(reinterpret_cast<const char*>(password.data()), password.size());
    fields.push_back(halcyra::base64Encode(proof));
    // Covers a throw before the fields are handed over. After the move this vector is empty and
    // accountCall's own guard does the wiping.
    const WipeTexts wipeFields{fields};
    std::vector<std::string_view> names{"challengeID", "password", "proof"};
    const auto status = co_await accountCall<OnboardingAccountStatus>(session, "create", RemoteAccountPurpose::create,
                                                                      std::move(names), std::move(fields));
    co_await checkpoint(session, attempt);

    // Unlike in the status call, the device is required here, and it must be the employee device,
    // not the setup one.
    if (!status.device || status.device->id != employee.id) throw TovelError(TovelError::wrongDevice);
    if (session->onPending) {
      const auto pending = session->onPending;
      pending(status.device->invitation, status.device->memberID);
    }
    session->setPhase(Phase::waitingApproval);
    session->setMessage(texts::requestReceived);
    // Still inside the try, so an error during the wait also leads back to the password form.
    co_await waitForApproval(session, attempt);
  } catch (...) {
    failure = std::current_exception();
  }
  // An attempt that has been superseded must not write over the state of the newer one, and a
  // cancellation is not shown as an error.
  if (!failure || session->attempt != attempt || isCancellation(failure)) co_return;
  // The tunnel and the coordination client stay, so the person can submit again.
  session->setError(RemoteEnrollmentSession::userMessage(failure));
  session->setPhase(Phase::accountSetup);
  session->setMessage(texts::submitAgain);
}

// Completes an approved setup in a fixed order: stop the tunnel, hand the receipt over, and only
// then delete the secret. If the hand-over is missing or throws, the secret is still there.
co::Task<void> finish(SessionState session, halcyra::Uuid attempt, RemoteEmployeeReceipt receipt,
                      halcyra::Uuid memberID) {
  co_await checkpoint(session, attempt);
  co_await stopTransport(session);
  co_await checkpoint(session, attempt);
  if (!session->onApproved) throw TovelError(TovelError::invalidTransition);
  // The copy must outlive the co_await below: a task made by a coroutine lambda refers to the
  // captures of the callable it came from.
  const auto approved = session->onApproved;
  co::Task<void> handOver = approved(receipt, memberID);
  co_await std::move(handOver);
  co_await checkpoint(session, attempt);

  // The model has recorded the approval; the secret has served its purpose.
  try {
    // The approval is already recorded, so a failed deletion is ignored and does not turn a
    // finished setup into an error.
    session->caps.delete_(session->registration.invitationID);
  } catch (...) {
  }
  if (session->metadata) {
    session->metadata->invalidate();
    session->metadata.reset();
  }
  session->setPhase(Phase::approved);
  session->setMessage(texts::approved);
}

}  // namespace tovel::remote_enrollment
