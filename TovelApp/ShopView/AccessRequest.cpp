// Asking a shop for access over its HTTPS interface, and recording what the shop says of
// this computer's device.

#include <utility>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/RemoteEnrollmentSession/ComputerName.h"
#include "TovelMac/Runtime/Cancellation.h"

namespace tovel {

using halcyra::Uuid;

namespace {

// Both the identifier and the key must match. A listed entry with this computer's identifier under
// another key counts as a different device, so requestAccess enrolls instead of taking its status,
// and applyDeviceStatus throws wrongMember.
bool isThisDevice(const ShopDeviceStatus& status, const ShopRegistration& registration) {
  return status.id == registration.deviceID && status.publicKey == registration.devicePublicKey.base64();
}

}  // namespace

void ShopAppModel::requestDeviceAccess() {
  // The guards come before the first change, so a refused request leaves the typed password, the
  // texts and the running task as they were.
  if (!canRequestAccess() || !selected_) return;
  const Uuid siteID = *selected_;
  const auto registration = ledger_.registrations.find(siteID);
  if (registration == ledger_.registrations.end() || !registration->second.bootstrap) return;
  if (busy_ || hasActiveWork()) return;

  std::string email = email_;
  // The password is moved out and the field reset before the task is spawned, so the model no
  // longer holds it while the request runs.
  halcyra::SecretBytes password = std::move(password_);
  setPassword({});
  beginBusy();
  publish(error_, std::nullopt);
  publish(notice_, std::nullopt);
  // The task takes the envelope and the registration by value, because a reload of the ledger
  // during a wait could otherwise pull them away. It gets the current epoch, not a new one, and
  // compares it before it goes on.
  task_ = spawn(requestAccess(shared_from_this(), epoch_, siteID, *registration->second.bootstrap,
                              registration->second, std::move(email), std::move(password)));
}

co::Task<void> ShopAppModel::requestAccess(std::shared_ptr<ShopAppModel> self, Uuid epoch, Uuid siteID,
                                           ShopBootstrapEnvelope envelope, ShopRegistration registration,
                                           std::string email, halcyra::SecretBytes password) {
  try {
    const ShopBootstrap setup = envelope.openBootstrap(registration.trust);
    if (!self->shopClients_) throw TovelError(TovelError::invalidConfiguration);
    auto client = self->shopClients_->make(setup);
    // The exchange empties client_ before the wait, so nothing can pick up the older client while
    // it is being invalidated.
    if (auto older = std::exchange(self->client_, nullptr)) co_await older->invalidate();
    self->client_ = client;

    // From here the shop's HTTPS client holds its own copy for the request.
    auto signingIn = client->signIn(std::move(email), std::string(reinterpret_cast<const char*>(password.data()), password.size()));
    const ShopAccount account = co_await std::move(signingIn);
    // The selection or the epoch may have changed during the sign-in. Nothing is stored yet, so
    // the client is let go and the request ends without a text.
    if (co_await co::isCancelled() || !self->isCurrent(epoch) || self->selected_ != siteID) {
      co_await client->invalidate();
      self->endBusy(epoch, false);
      co_return;
    }

    std::optional<ShopDeviceStatus> status;
    auto devices = co_await client->devices();
    for (auto& device : devices) {
      if (isThisDevice(device, registration)) {
        status = std::move(device);
        break;
      }
    }
    if (!status) {
      auto name = self->computerName_ ? self->computerName_() : computerName();
      // A missing name and an empty one are treated alike.
      if (!name || name->empty()) name = std::string(texts::fallbackDeviceName);
      const DeviceKeyStore keys = self->deviceKeys(registration.trust.siteID);
      auto enrolling = client->enroll(registration, std::move(*name), keys);
      status = co_await std::move(enrolling);
    }
    // Asked again because enrolling waits too. It has to stand before applyDeviceStatus, which
    // writes to the store; after this point the request does not suspend any more.
    if (co_await co::isCancelled() || !self->isCurrent(epoch) || self->selected_ != siteID) {
      self->endBusy(epoch, false);
      co_return;
    }

    // Applied before the notice, so a refused status shows its error without a success text.
    self->applyDeviceStatus(*status, registration, account.id);
    self->publish(self->notice_,
                  std::string(status->status == "pending" ? texts::requestSent : texts::approvalRefreshed));
  } catch (const std::exception& failure) {
    if (self->isCurrent(epoch)) self->presentError(failure);
  }
  self->endBusy(epoch, false);
}

void ShopAppModel::applyDeviceStatus(const ShopDeviceStatus& status, const ShopRegistration& registration,
                                     const Uuid& accountID) {
  // Nothing is written unless the device matches and its member is the given account.
  if (!store_ || !isThisDevice(status, registration) || status.memberID != accountID) {
    throw TovelError(TovelError::wrongMember);
  }
  const Uuid siteID = registration.trust.siteID;
  const std::int64_t at = now();
  if (!ledger_.sites.contains(siteID)) {
    store_->acceptInvitation(status.invitation, registration.trust, registration.deviceID,
                             registration.devicePublicKey, at, accountID);
  }
  // The store is read again because ledger_ predates the invitation accepted just above. An equal
  // decision is skipped, so repeating a request whose decision is already held writes none.
  if (status.decision) {
    const auto current = store_->load();
    const auto site = current.sites.find(siteID);
    const bool held = site != current.sites.end() && site->second.decision == status.decision;
    if (!held) store_->applyDecision(*status.decision, siteID, at);
  }
  reload();
}

}  // namespace tovel
