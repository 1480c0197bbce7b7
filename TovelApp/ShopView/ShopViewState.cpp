/*
 * Joins the views to the model in both directions: callbacks carry the user's actions in, and a
 * copied snapshot carries the model's values out. The callbacks hold the model weakly, so none of
 * them keeps it alive and a call after its end is dropped. The snapshot is built from the model
 * plus the callbacks, since whether a connection may start is asked through them; bind them first,
 * or that flag stays false. Nothing here tells the views of a change, so a new snapshot has to be
 * taken to see one.
 */
#include "TovelApp/ShopView/ShopViewState.h"

#include "TovelApp/ShopView/ShopAppModel.h"

namespace tovel {

ShopViewActions ShopViewActions::forModel(const std::shared_ptr<ShopAppModel>& model) {
  // The views live no longer than the window that holds the model; weak all the same,
  // so a late signal after the model is gone does nothing.
  std::weak_ptr<ShopAppModel> weak = model;
  // Turns a member function without arguments into a callback. The weak pointer is captured by
  // value, and lock() keeps the model alive until the member returns, even if the last other owner
  // lets go during the call.
  auto call = [weak](void (ShopAppModel::*member)()) {
    return [weak, member] {
      if (auto self = weak.lock()) ((*self).*member)();
    };
  };
  auto write = [weak](void (ShopAppModel::*member)(std::string)) {
    return [weak, member](std::string text) {
      if (auto self = weak.lock()) ((*self).*member)(std::move(text));
    };
  };
  ShopViewActions actions;
  actions.copyConnectionReport = call(&ShopAppModel::copyConnectionReport);
  actions.chooseSetupFile = call(&ShopAppModel::chooseSetupFile);
  actions.selectShop = [weak](const halcyra::Uuid& siteID) {
    if (auto self = weak.lock()) self->selectShop(siteID);
  };
  actions.saveShop = call(&ShopAppModel::saveShop);
  actions.cancelSetup = call(&ShopAppModel::cancelSetup);
  actions.requestDeviceAccess = call(&ShopAppModel::requestDeviceAccess);
  actions.importSignedApproval = call(&ShopAppModel::importSignedApproval);
  actions.forgetShop = call(&ShopAppModel::forgetShop);
  actions.openShopConsole = call(&ShopAppModel::openShopConsole);
  actions.openSystemSettings = call(&ShopAppModel::openSystemSettings);
  actions.startConnection = call(&ShopAppModel::startConnection);
  actions.canStartConnection = [weak] {
    auto self = weak.lock();
    return self && self->canStartConnection();
  };
  actions.disconnect = call(&ShopAppModel::disconnect);
  actions.setUpVPN = call(&ShopAppModel::setUpVPN);
  actions.cancelVPNSetup = call(&ShopAppModel::cancelVPNSetup);
  actions.setFingerprint = write(&ShopAppModel::setFingerprint);
  actions.setEmail = write(&ShopAppModel::setEmail);
  // Bound by hand because write takes a std::string, which would put one more copy of the password
  // in memory.
  actions.setPassword = [weak](std::string_view text) {
    if (auto self = weak.lock()) self->setPassword(text);
  };
  return actions;
}

ShopViewState ShopViewState::of(const ShopAppModel& model, const ShopViewActions& actions) {
  ShopViewState state;
  state.busy = model.busy();
  state.busyMessage = model.busyMessage();
  state.error = model.error();
  state.notice = model.notice();
  state.copyingReport = model.copyingReport();
  state.hasActiveWork = model.hasActiveWork();
  state.rows = model.shopRows();
  state.selected = model.selected();
  state.selectedRow = model.selectedRow();
  if (const auto site = model.selectedSite()) {
    state.site = Site{site->configuration.httpsOrigin, site->authorization};
  }
  if (state.selected) {
    if (const auto key = model.devicePublicKey(*state.selected)) state.deviceKey = key->base64();
  }
  state.canRequestAccess = model.canRequestAccess();
  state.email = model.email();
  state.passwordEntered = !model.password().empty();
  state.startupReady = model.startupReady();
  state.connectionStatus = model.connectionStatus();
  state.observationFresh = model.isObservationFresh();
  state.canCancelConnection = model.canCancelConnection();
  // An unbound callback gives false here; calling an empty std::function would throw.
  state.canStartConnection = actions.canStartConnection && actions.canStartConnection();
  state.runtimeAvailable = model.runtimeSetup().available;
  state.runtimeNeedsApproval = model.runtimeNeedsApproval();
  state.preparingRuntime = model.preparingRuntime();
  if (const auto& remote = model.remote()) {
    state.hasRemote = true;
    state.remoteApproved = remote->isApproved();
    // A remote setup of another type casts to null while hasRemote stays true, so remote needs its
    // own null check.
    state.remote = std::dynamic_pointer_cast<RemoteSetupPresentation>(remote);
  }
  state.showSetup = model.showSetup();
  if (const auto& pending = model.pendingSetup()) state.pendingFingerprint = pending->signingKey.fingerprint();
  state.fingerprint = model.fingerprint();
  return state;
}

}  // namespace tovel
