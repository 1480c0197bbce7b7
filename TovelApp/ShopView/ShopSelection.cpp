#include <utility>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"

namespace tovel {

using halcyra::Uuid;

void ShopAppModel::selectShop(const Uuid& siteID) {
  if (selected_ == siteID || busy_) return;
  task_.cancel();
  monitor_.cancel();
  const Uuid epoch = renewEpoch();
  beginBusy();
  task_ = spawn(runSelection(shared_from_this(), epoch, siteID));
}

co::Task<void> ShopAppModel::runSelection(std::shared_ptr<ShopAppModel> self, Uuid epoch, Uuid siteID) {
  std::exception_ptr failure;
  try {
    co_await self->stopActiveSession();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (self->isCurrent(epoch)) self->presentError(failure);
    self->endBusy(epoch, false);
    co_return;
  }
  // A quit renewed the epoch while the stop ran: it owns the window now.
  if (!self->isCurrent(epoch)) co_return;
  self->publish(self->selected_, siteID);
  self->publish(self->email_, std::string());
  self->setPassword({});
  self->publish(self->error_, std::nullopt);
  self->publish(self->notice_, std::nullopt);
  bool reloaded = true;
  try {
    self->reload();
  } catch (const std::exception& reloadFailure) {
    if (self->isCurrent(epoch)) self->presentError(reloadFailure);
    reloaded = false;
  }
  if (reloaded) (void)self->resumeRemoteEnrollment();
  self->endBusy(epoch, false);
}

void ShopAppModel::forgetShop() {
  // A remote setup that cannot finish never gets the VPN component checked; its shop
  // can still be forgotten from the setup's view.
  const bool setupShown = remote_ && !remote_->isApproved();
  if ((!startupReady_ && !setupShown) || busy_ || !selected_ || !store_ || !ui_) return;
  auto self = shared_from_this();
  // The alert is modal; the rest runs as the forget task once the user confirmed.
  (void)spawn(confirmForget(std::move(self)));
}

co::Task<void> ShopAppModel::confirmForget(std::shared_ptr<ShopAppModel> self) {
  UiServices::Alert alert{std::string(texts::forgetShopQuestion),
                          std::string(texts::forgetShopExplanation),
                          {std::string(texts::forgetShopButton), std::string(texts::cancelButton)},
                          0};
  const std::size_t answer = co_await self->ui_->alert(std::move(alert));
  // The window may have moved on while the alert was up.
  if (answer != 0 || self->busy_ || !self->selected_ || !self->store_) co_return;
  const Uuid siteID = *self->selected_;
  std::optional<ShopRegistration> registration;
  if (const auto found = self->ledger_.registrations.find(siteID); found != self->ledger_.registrations.end()) {
    registration = found->second;
  }
  // A remote setup that never reached approval would otherwise leave its record, its
  // capability secret and its setup key behind; an approved shop keeps its record.
  const auto site = self->ledger_.sites.find(siteID);
  const bool approved =
      site != self->ledger_.sites.end() && site->second.authorization == DeviceAuthorization::approved;
  self->beginBusy();
  const Uuid epoch = self->renewEpoch();
  self->task_ = self->spawn(runForget(self, epoch, siteID, std::move(registration), !approved));
}

void ShopAppModel::forgetRemoteSetup(const Uuid& siteID, const std::optional<ShopRegistration>& registration) {
  if (!remoteStorage_) return;
  std::optional<RemoteEnrollmentRegistration> record;
  try {
    record = remoteStorage_->load(siteID);
  } catch (const TovelError&) {
    // A record that cannot be read names no keys; the file goes all the same.
  }
  if (record) {
    const auto keys = deviceKeys(siteID);
    keys.deleteKey(record->setupIdentity.id);
    if (!registration || record->employeeIdentity.id != registration->deviceID) {
      keys.deleteKey(record->employeeIdentity.id);
    }
    if (secrets_) RemoteCapabilityStore(secrets_, siteID).delete_(record->invitationID);
  }
  remoteStorage_->delete_(siteID);
}

co::Task<void> ShopAppModel::runForget(std::shared_ptr<ShopAppModel> self, Uuid epoch, Uuid siteID,
                                       std::optional<ShopRegistration> registration, bool unfinishedRemoteSetup) {
  std::exception_ptr failure;
  try {
    co_await self->stopActiveSession();
    if (self->tunnel_) co_await self->tunnel_->removeProfiles(siteID);
    if (registration) self->deviceKeys(siteID).deleteKey(registration->deviceID);
    if (unfinishedRemoteSetup) self->forgetRemoteSetup(siteID, registration);
    self->store_->forget(siteID);
    if (self->defaults_) self->defaults_->remove(UserDefaults::shopDeviceKey(siteID));
    self->publish(self->selected_, std::nullopt);
    self->reload();
    self->publish(self->email_, std::string());
    self->setPassword({});
    self->publish(self->notice_, std::string(texts::shopForgotten));
    self->publish(self->error_, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->presentError(failure);
  // Only under its own epoch: a quit that began meanwhile keeps the window busy.
  self->endBusy(epoch, false);
}

DeviceKeyStore ShopAppModel::deviceKeys(const Uuid& siteID) const {
  DeviceKeyStore::Services services;
  services.secrets = secrets_;
  services.now = [clock = clock_] { return clock->unixSeconds(); };
  return DeviceKeyStore(std::move(services), std::nullopt, siteID);
}

}  // namespace tovel
