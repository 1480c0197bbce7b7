/*
 * Opens the console of the selected, freshly observed shop in the one browser window the model
 * keeps, and passes the request for system settings on to the desktop services.
 */
#include <string>
#include <utility>

#include "TovelApp/ShopView/ShopAppModel.h"

namespace tovel {

namespace {
constexpr int consoleWidth = 1120;
constexpr int consoleHeight = 800;
}  // namespace

std::string ShopAppModel::consoleTitle(const std::string& shopName) { return "Halcyra \u00b7 " + shopName; }

void ShopAppModel::openShopConsole() {
  if (!isObservationFresh() || !ui_) return;
  const auto site = selectedSite();
  if (!site) return;
  const auto registration = ledger_.registrations.find(site->trust.siteID);
  if (registration == ledger_.registrations.end() || !registration->second.bootstrap) return;
  // An open window is only brought forward, so the page in it is not loaded again.
  if (browserWindow_) {
    browserWindow_->present();
    return;
  }
  std::shared_ptr<ShopConsole> browser;
  try {
    const auto setup = registration->second.bootstrap->openBootstrap(site->trust);
    // Held weakly, so a status reported after the model is gone is ignored and the callback does
    // not keep the model alive.
    std::weak_ptr<ShopAppModel> weak = weak_from_this();
    browser = ui_->makeShopConsole(setup, [weak](const std::string& status) {
      if (auto model = weak.lock()) model->publish(model->notice_, status);
    });
  } catch (const std::exception& failure) {
    presentError(failure);
    return;
  }
  // Reached only once the setup has opened and the browser exists; a failure before that leaves
  // both members untouched.
  browser_ = browser;
  browserWindow_ = ui_->openWindow({consoleTitle(site->configuration.name), consoleWidth, consoleHeight, browser->view()});
  browserWindow_->present();
  browser->load();
}

void ShopAppModel::openSystemSettings() {
  if (ui_) ui_->openSystemSettings();
}

}  // namespace tovel
