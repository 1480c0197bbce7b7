#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovelApp/ShopView/RemoteSetupPresentation.h"
#include "TovelApp/ShopView/ShopRow.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "common/Uuid.h"

namespace tovel {

class ShopAppModel;

// The model actions the views call. forModel binds those the model offers; the window
// binds the rest until the model has them, and tests bind recorders.
struct ShopViewActions {
  std::function<void()> copyConnectionReport;
  std::function<void()> chooseSetupFile;
  std::function<void(const halcyra::Uuid&)> selectShop;
  std::function<void()> saveShop;
  std::function<void()> cancelSetup;
  std::function<void()> requestDeviceAccess;
  std::function<void()> importSignedApproval;
  std::function<void()> forgetShop;
  std::function<void()> startConnection;
  std::function<void()> disconnect;
  std::function<void()> openShopConsole;
  std::function<void()> openSystemSettings;
  std::function<void()> setUpVPN;
  std::function<void()> cancelVPNSetup;
  std::function<void(std::string)> setFingerprint;
  std::function<void(std::string)> setEmail;
  // A view into the field's own buffer: the password is copied only into the model.
  std::function<void(std::string_view)> setPassword;
  // A connection may start for the selected shop; false while unbound.
  std::function<bool()> canStartConnection;

  static ShopViewActions forModel(const std::shared_ptr<ShopAppModel>& model);
};

// Everything the views read of the model, taken at one moment.
struct ShopViewState {
  bool busy = false;
  std::string busyMessage;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  bool copyingReport = false;
  bool hasActiveWork = false;

  std::vector<ShopRow> rows;
  std::optional<halcyra::Uuid> selected;
  std::optional<ShopRow> selectedRow;
  struct Site {
    std::string httpsOrigin;
    DeviceAuthorization authorization = DeviceAuthorization::pendingApproval;
  };
  std::optional<Site> site;
  // Base64 of the selected shop's device key.
  std::optional<std::string> deviceKey;
  bool canRequestAccess = false;
  std::string email;
  // The password itself stays in the field and the model.
  bool passwordEntered = false;
  bool startupReady = false;

  std::string connectionStatus;
  bool observationFresh = false;
  bool canCancelConnection = false;
  bool canStartConnection = false;
  bool runtimeAvailable = false;
  bool runtimeNeedsApproval = false;
  bool preparingRuntime = false;

  // A remote setup the model holds; the pane shows it unless it is approved.
  bool hasRemote = false;
  bool remoteApproved = false;
  std::shared_ptr<RemoteSetupPresentation> remote;

  bool showSetup = false;
  // Fingerprint of the pending setup's signing key; empty without one.
  std::string pendingFingerprint;
  std::string fingerprint;

  static ShopViewState of(const ShopAppModel& model, const ShopViewActions& actions);
};

}  // namespace tovel
