/*
 * Adapts one RemoteEnrollmentSession to the two sides the app uses: the model's RemoteSetup and
 * the view's RemoteSetupPresentation. Changes travel from the session through the main context to
 * changed_, and from there to the observers; requests go straight down to the session. The two
 * sides pause differently: the model awaits the task, while the view starts it and returns at
 * once. The factory builds these adapters and reaches the key store through the session's own
 * functions.
 */
#include "TovelApp/ShopView/RemoteSetupSession.h"

#include <utility>

#include <openssl/crypto.h>

#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/Spawn.h"

namespace tovel {

RemoteSetupSession::RemoteSetupSession(std::unique_ptr<RemoteEnrollmentSession> session, GMainContext* context)
    : context_(context), session_(std::move(session)) {
  // The session announces a change before it makes it: its observers hear of it later,
  // once the new value is there to read.
  std::weak_ptr<Observers<>> weak = changed_;
  // Copied so that neither callback captures this: one already posted may run after the adapter is
  // gone, and then finds the observers expired and does nothing.
  GMainContext* target = context_;
  watching_ = session_->changes().subscribe([weak, target](RemoteEnrollmentSession::Field) {
    co::post(target, [weak] {
      if (auto observers = weak.lock()) observers->notify();
    });
  });
}

bool RemoteSetupSession::isApproved() const { return session_->phase() == RemoteEnrollmentPhase::approved; }

bool RemoteSetupSession::isFinished() const {
  const auto phase = session_->phase();
  return phase == RemoteEnrollmentPhase::approved || phase == RemoteEnrollmentPhase::stopped ||
         phase == RemoteEnrollmentPhase::failed;
}

// The task is the session's own and does not hold this object, so the caller has to keep it alive
// until the task ends; pauseForView does that for itself.
co::Task<void> RemoteSetupSession::pauseForModel() { return session_->pause(); }

RemoteSetupPresentation::Phase RemoteSetupSession::phase() const {
  switch (session_->phase()) {
    case RemoteEnrollmentPhase::idle: return Phase::idle;
    case RemoteEnrollmentPhase::contacting: return Phase::contacting;
    case RemoteEnrollmentPhase::connecting: return Phase::connecting;
    case RemoteEnrollmentPhase::accountSetup: return Phase::accountSetup;
    case RemoteEnrollmentPhase::submitting: return Phase::submitting;
    case RemoteEnrollmentPhase::waitingApproval: return Phase::waitingApproval;
    case RemoteEnrollmentPhase::approved: return Phase::approved;
    case RemoteEnrollmentPhase::stopped: return Phase::stopped;
    case RemoteEnrollmentPhase::failed: return Phase::failed;
  }
  // Reached only by a value outside the enumeration, which the view then shows as failed.
  return Phase::failed;
}

void RemoteSetupSession::submit(std::string password) {
  // Passed without a move, so this copy still has its characters and its length when it is wiped.
  session_->submit(password);
  OPENSSL_cleanse(password.data(), password.size());
}

// Nobody awaits this task, so it carries its own reference to the adapter. That needs an object
// owned by a shared_ptr, as make() creates it.
void RemoteSetupSession::pauseForView() { (void)co::spawn(context_, pauseKeepingAlive(shared_from_this())); }

// The parameter lives in the coroutine's frame, which keeps adapter and session alive until the
// pause is over even if the view and the model let go.
co::Task<void> RemoteSetupSession::pauseKeepingAlive(std::shared_ptr<RemoteSetupSession> self) {
  co_await self->session_->pause();
}

VerifiedRemoteInvitation RemoteSetupSessionFactory::restore(const RemoteEnrollmentRegistration& registration,
                                                            const TrustedSite& trust) {
  // Only the invitation is kept; the restored session was never started.
  return RemoteEnrollmentSession::restore(registration, trust, services_)->invitation();
}

void RemoteSetupSessionFactory::storeCapability(const RemoteInvitationFile& file,
                                                const VerifiedRemoteInvitation& invitation) {
  RemoteEnrollmentSession::storeCapability(file, invitation, services_);
}

// The adapter always gets a context to post to: the default one where the services name none.
std::shared_ptr<RemoteSetup> RemoteSetupSessionFactory::make(const VerifiedRemoteInvitation& invitation,
                                                             const RemoteEnrollmentRegistration& registration) {
  return std::make_shared<RemoteSetupSession>(
      std::make_unique<RemoteEnrollmentSession>(invitation, registration, services_),
      services_.context != nullptr ? services_.context : g_main_context_default());
}

}  // namespace tovel
