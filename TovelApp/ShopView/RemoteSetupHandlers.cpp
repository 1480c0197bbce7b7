// What the model does with a remote setup's answers: the shop's report of this
// computer's device, its approval, and each change of the session it follows.

#include <utility>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/MainContext.h"

namespace tovel {

using halcyra::Uuid;

// Ties a session to this model and to the start that made it. The handlers hold the model weakly,
// so a session kept in remote_ does not keep its own model alive. They carry copies of the epoch
// and the registration, against which remoteShopRegistration later judges whether an answer still
// counts.
void ShopAppModel::followRemoteSetup(const std::shared_ptr<RemoteSetup>& session, const Uuid& epoch,
                                     const RemoteEnrollmentRegistration& registration) {
  std::weak_ptr<ShopAppModel> weakModel = weak_from_this();
  session->setOnPending([weakModel, epoch, registration](const SignedDocument& invitation, const Uuid& memberID) {
    auto model = weakModel.lock();
    if (!model) throw TovelError(TovelError::staleObservation);
    model->recordRemoteInvitation(invitation, memberID, epoch, registration);
  });
  session->setOnApproved([weakModel, epoch, registration](const RemoteEmployeeReceipt& receipt, const Uuid& memberID) {
    return runRemoteApproval(weakModel, receipt, memberID, epoch, registration);
  });
  std::weak_ptr<RemoteSetup> weakSession = session;
  GMainContext* context = context_.get();
  remoteSubscription_ = session->onChange([weakModel, weakSession, context] {
    // Posted instead of called, so that it runs after the session's notification has returned:
    // remoteSessionChanged may drop this very subscription and the model's hold on the session.
    co::post(context, [weakModel, weakSession] { remoteSessionChanged(weakModel, weakSession); });
  });
}

// The gate both record functions pass before they touch the store. It returns a copy, which does
// not depend on the ledger that reload() renews afterwards.
ShopRegistration ShopAppModel::remoteShopRegistration(const Uuid& epoch,
                                                      const RemoteEnrollmentRegistration& registration) const {
  if (!isCurrent(epoch) || selected_ != registration.siteID || !store_) {
    throw TovelError(TovelError::staleObservation);
  }
  const auto found = ledger_.registrations.find(registration.siteID);
  // The same shop may have been forgotten and registered again with a new device: the site ID is
  // then found, but an answer meant for the old device must not be recorded for the new one.
  if (found == ledger_.registrations.end() || found->second.deviceID != registration.employeeIdentity.id ||
      found->second.devicePublicKey != registration.employeeIdentity.publicKey) {
    throw TovelError(TovelError::staleObservation);
  }
  return found->second;
}

void ShopAppModel::recordRemoteInvitation(const SignedDocument& invitation, const Uuid& memberID, const Uuid& epoch,
                                          const RemoteEnrollmentRegistration& registration) {
  const ShopRegistration shop = remoteShopRegistration(epoch, registration);
  // A shop already paired is only compared by member, so a repeated report writes nothing to the
  // store.
  if (const auto site = ledger_.sites.find(registration.siteID); site != ledger_.sites.end()) {
    if (site->second.memberID != memberID) throw TovelError(TovelError::wrongMember);
  } else {
    try {
      store_->acceptInvitation(invitation, shop.trust, shop.deviceID, shop.devicePublicKey, now(), memberID);
    } catch (const TovelError& failure) {
      // The shop may report the device after the invitation ran out; it was valid
      // when the shop took the request.
      if (failure.errorCase() != TovelError::expiredInvitation) throw;
    }
  }
  // Reached after an expired invitation too: the shop then stays unpaired, and its approval has to
  // bring the invitation again.
  reload();
}

void ShopAppModel::recordRemoteApproval(const RemoteEmployeeReceipt& receipt, const Uuid& memberID, const Uuid& epoch,
                                        const RemoteEnrollmentRegistration& registration) {
  const ShopRegistration shop = remoteShopRegistration(epoch, registration);
  // Without an earlier pending report the receipt's own invitation is recorded first, because the
  // decision is applied to the site by its ID. Unlike in recordRemoteInvitation, an expired
  // invitation is not tolerated: the error leaves before the decision and the notice.
  if (!ledger_.sites.contains(registration.siteID)) {
    store_->acceptInvitation(receipt.invitation, shop.trust, shop.deviceID, shop.devicePublicKey, now(), memberID);
  }
  store_->applyDecision(receipt.decision, registration.siteID, now());
  reload();
  publish(notice_, std::string(texts::remoteApproved));
}

void ShopAppModel::remoteSessionChanged(const std::weak_ptr<ShopAppModel>& weakModel,
                                        const std::weak_ptr<RemoteSetup>& weakSession) {
  auto model = weakModel.lock();
  auto session = weakSession.lock();
  // Changes posted by a replaced session end here, and so does a second one posted before the
  // approval was handled: remote_ is null by then.
  if (!model || !session || model->remote_ != session) return;
  // Before the approval check, so that the views hear of every change of the followed session, the
  // last one included.
  model->announceChange();
  if (!session->isApproved()) return;
  model->publish(model->remote_, nullptr);
  model->remoteSubscription_ = {};
  // A ready component needs no setup, and a running action must not be disturbed by one.
  if (!model->startupReady_ && !model->busy_) model->setUpVPN();
}

// The values are copied into the frame: the session awaits it after the call returns.
co::Task<void> ShopAppModel::runRemoteApproval(std::weak_ptr<ShopAppModel> model, RemoteEmployeeReceipt receipt,
                                               Uuid memberID, Uuid epoch, RemoteEnrollmentRegistration registration) {
  // Thrown inside the coroutine, the error reaches the session where it awaits the task and ends
  // the attempt there.
  auto self = model.lock();
  if (!self) throw TovelError(TovelError::staleObservation);
  self->recordRemoteApproval(receipt, memberID, epoch, registration);
  co_return;
}

}  // namespace tovel
