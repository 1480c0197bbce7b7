#pragma once

// Access to the model's plain fields for tests that set up a state no action of the
// model's own Parts reaches (a live attempt, a console, a kept shop client).

#include <memory>
#include <utility>

#include "TovelApp/ShopView/ShopAppModel.h"

namespace tovel {

struct ShopAppModelTesting {
  static ShopSessionCoordinator& sessions(ShopAppModel& model) { return *model.sessions_; }
  static void setRemote(ShopAppModel& model, std::shared_ptr<RemoteSetup> remote) {
    model.publish(model.remote_, std::move(remote));
  }
  static void setClient(ShopAppModel& model, std::shared_ptr<ShopClient> client) { model.client_ = std::move(client); }
  static void setBrowser(ShopAppModel& model, std::shared_ptr<ShopConsole> browser, std::shared_ptr<UiWindow> window) {
    model.browser_ = std::move(browser);
    model.browserWindow_ = std::move(window);
  }
  static bool hasClient(const ShopAppModel& model) { return static_cast<bool>(model.client_); }
  static bool hasBrowser(const ShopAppModel& model) { return model.browser_ || model.browserWindow_; }
  static void setMonitor(ShopAppModel& model, co::TaskHandle monitor) { model.monitor_ = std::move(monitor); }
  static void setObservedAt(ShopAppModel& model, std::int64_t observedAt) {
    model.publish(model.observedAt_, observedAt);
  }
  static void setStartupReady(ShopAppModel& model, bool ready) { model.publish(model.startupReady_, ready); }
  static void setSelected(ShopAppModel& model, const halcyra::Uuid& siteID) { model.publish(model.selected_, siteID); }
  static void setBusy(ShopAppModel& model, bool busy) { model.publish(model.busy_, busy); }
};

}  // namespace tovel
