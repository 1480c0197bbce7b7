/*
 * Takes a picked setup file through to a registered shop and, for an invitation, a started remote
 * setup. Choosing a file fills the pending setup and opens the sheet; saving verifies it against
 * the typed fingerprint, registers or updates the shop and closes the sheet. The pending envelope
 * and the pending invitation always come from the same file or are cleared on the way. Identifiers
 * are kept in the user defaults, so a repeated attempt uses the same ones.
 */
#include <utility>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/SetupFile.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

using halcyra::Uuid;

namespace {

// A text under the key that is a UUID, or a new one written there at once.
Uuid storedOrNewIdentifier(UserDefaults& defaults, const std::string& key, bool refuseMalformed) {
  if (const auto text = defaults.string(key)) {
    if (const auto parsed = Uuid::parse(*text)) return *parsed;
    // The two callers differ here: a malformed shop device entry stops the save, while a malformed
    // setup device entry is replaced by a new identifier.
    if (refuseMalformed) throw TovelError(TovelError::corruptStorage);
  }
  const Uuid made = Uuid::random();
  defaults.set(key, made.upperText());
  return made;
}

}  // namespace

void ShopAppModel::chooseSetupFile() {
  if (preview_ || busy_ || hasActiveWork() || !ui_) return;
  (void)spawn(runChooseSetupFile(shared_from_this()));
}

// `self` keeps the model alive while the file panel is open. A dismissed panel leaves the state as
// it was.
co::Task<void> ShopAppModel::runChooseSetupFile(std::shared_ptr<ShopAppModel> self) {
  // One filter for all three kinds: a user handed any of them finds it without
  // looking for a drop-down first.
  UiServices::OpenPanel panel{"Add shop", {{"Shop setup or invitation", {"*.json", "*.zqshop", "*.zqinvite"}}}};
  const auto chosen = co_await self->ui_->chooseFile(std::move(panel));
  if (!chosen) co_return;
  try {
    const auto bytes = setupfile::readUserFile(*chosen);
    if (setupfile::isRemoteInvitation(bytes)) {
      auto invitation = RemoteInvitationFile::fromJson(parseJson(bytes));
      // Copied out before the invitation is moved away on the next line.
      auto setup = invitation.setup;
      self->pendingRemoteInvitation_ = std::move(invitation);
      self->publish(self->pendingSetup_, std::move(setup));
    } else {
      // An invitation from an earlier file must not be verified together with this envelope.
      self->pendingRemoteInvitation_.reset();
      self->publish(self->pendingSetup_, ShopBootstrapEnvelope::fromJson(parseJson(bytes)));
    }
  } catch (const std::exception& failure) {
    self->presentError(failure);
    co_return;
  }
  // A fingerprint typed for an earlier file says nothing about this one.
  self->publish(self->fingerprint_, std::string());
  self->publish(self->error_, std::nullopt);
  self->publish(self->showSetup_, true);
}

void ShopAppModel::cancelSetup() {
  publish(pendingSetup_, std::nullopt);
  pendingRemoteInvitation_.reset();
  publish(fingerprint_, std::string());
  publish(showSetup_, false);
  publish(error_, std::nullopt);
}

void ShopAppModel::saveShop() {
  if (!pendingSetup_ || !store_) return;
  const std::string fingerprint = setupfile::normalizeTypedFingerprint(fingerprint_);
  std::optional<VerifiedRemoteInvitation> invitation;
  Uuid siteID;
  try {
    if (pendingRemoteInvitation_) {
      // The invitation and its envelope must both verify under the one typed fingerprint, and
      // before anything is stored.
      invitation = pendingRemoteInvitation_->verify(fingerprint, now(), false);
    }
    const auto verified = pendingSetup_->verify(fingerprint);
    siteID = verified.trust.siteID;
    if (const auto known = ledger_.registrations.find(siteID); known != ledger_.registrations.end()) {
      // A known shop must keep its trust. Only its bootstrap is replaced, so its device identifier
      // and key stay as registered.
      if (known->second.trust != verified.trust) throw TovelError(TovelError::untrustedSite);
      store_->replaceBootstrap(*pendingSetup_, siteID);
    } else {
      // The identifier must survive a failed save, so a second save reuses the key.
      if (!defaults_) throw TovelError(TovelError::storageUnavailable);
      const Uuid deviceID = storedOrNewIdentifier(*defaults_, UserDefaults::shopDeviceKey(siteID), true);
      const auto identity = deviceKeys(siteID).identity(deviceID, true);
      store_->register_(ShopRegistration::make(*pendingSetup_, fingerprint, deviceID, identity.publicKey, now()));
    }
    reload();
  } catch (const std::exception& failure) {
    presentError(failure);
    return;
  }
  // Until here the sheet keeps everything pending, so the user can correct and save again.
  std::optional<RemoteInvitationFile> invitationFile = std::move(pendingRemoteInvitation_);
  publish(selected_, siteID);
  // This also clears the pending invitation and the error, so the invitation is moved out before
  // it and a remote setup failure is presented after it.
  cancelSetup();
  const auto registration = ledger_.registrations.find(siteID);
  if (invitationFile && invitation && registration != ledger_.registrations.end()) {
    // The remote setup shows its own texts; a notice of an earlier action no longer
    // describes the shop.
    publish(notice_, std::nullopt);
    // A failure from here on leaves the shop registered and the sheet closed; only the error is
    // shown.
    try {
      prepareRemoteSetup(registration->second, *invitationFile, *invitation);
    } catch (const std::exception& failure) {
      presentError(failure);
    }
    return;
  }
  publish(notice_, std::string(texts::shopSaved));
}

void ShopAppModel::prepareRemoteSetup(const ShopRegistration& registration, const RemoteInvitationFile& file,
                                      const VerifiedRemoteInvitation& invitation) {
  const auto keys = deviceKeys(registration.trust.siteID);
  const auto employee = keys.identity(registration.deviceID, false);
  std::optional<RemoteEnrollmentRegistration> saved;
  if (remoteStorage_) saved = remoteStorage_->load(registration.trust.siteID);
  const Uuid invitationID = invitation.metadata.invitationID;
  // Saving the same invitation again goes on with the setup identity of its saved record; another
  // invitation gets an identifier under its own key.
  const bool sameInvitation = saved && saved->invitationID == invitationID;
  Uuid setupID;
  if (sameInvitation) {
    setupID = saved->setupIdentity.id;
  } else {
    if (!defaults_) throw TovelError(TovelError::storageUnavailable);
    setupID = storedOrNewIdentifier(*defaults_, UserDefaults::setupDeviceKey(invitationID), false);
  }
  const auto setup = keys.identity(setupID, !sameInvitation);
  const auto record = RemoteEnrollmentRegistration::make(invitation, {setup.deviceID, setup.publicKey},
                                                         {employee.deviceID, employee.publicKey}, now());
  if (!remoteSetups_) throw TovelError(TovelError::invalidConfiguration);
  // The secret is stored before the record, so if storing it throws, no record is saved that could
  // not be restored.
  remoteSetups_->storeCapability(file, invitation);
  if (remoteStorage_) remoteStorage_->save(record);
  startRemoteEnrollment(record, invitation);
}

}  // namespace tovel
