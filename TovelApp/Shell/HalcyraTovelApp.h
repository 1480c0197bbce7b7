#pragma once

// The windowed application: one GTK application with the reverse-DNS identifier, the
// one model, delegate and updater of the process, the window "Halcyra Tovel" with its
// root view and the menu command "Check for Updates…". Every quit request, from the
// menu, the last window's close button or SIGTERM and SIGINT, goes through the
// delegate's quit handshake.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "TovelApp/Shell/AppObserver.h"
#include "TovelApp/Shell/ContentFocus.h"
#include "TovelApp/Shell/GtkUiServices.h"
#include "TovelApp/Shell/TovelApplicationDelegate.h"
#include "TovelApp/Shell/UpdateAlerts.h"
#include "TovelApp/ShopView/FoundationView.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelApp/Updater/TovelUpdater.h"

namespace tovel {

class HalcyraTovelApp {
 public:
  static constexpr const char* windowTitle = "Halcyra Tovel";
  static constexpr int defaultWidth = 820;
  static constexpr int defaultHeight = 600;
  static constexpr int minimumWidth = 700;
  static constexpr int minimumHeight = 500;
  static constexpr const char* checkForUpdatesTitle = "Check for Updates\u2026";
  // What About says of the program, besides its name, icon and version.
  static constexpr const char* description = "Your shops. One private connection at a time.";
  static constexpr const char* copyright = "\u00a9 Halcyra";
  static constexpr const char* licence = "Halcyra Tovel is proprietary software of Halcyra. All rights reserved.";

  explicit HalcyraTovelApp(std::shared_ptr<AppObserver> observer = nullptr);
  ~HalcyraTovelApp();
  HalcyraTovelApp(const HalcyraTovelApp&) = delete;
  HalcyraTovelApp& operator=(const HalcyraTovelApp&) = delete;

  // Runs until the quit handshake lets the application end; the exit status.
  int run();

  void requestQuit();

  // Parts, for an observer.
  std::string menuItems() const;
  bool canCheckForUpdates() const { return checkForUpdates_ && checkForUpdates_->get_enabled(); }
  GtkWindow* mainWindow() const;

 private:
  void onStartup();
  void onActivate();
  void showAbout();
  Gtk::ApplicationWindow* makeWindow();
  void onRootAppear();
  const std::shared_ptr<ShopAppModel>& model();
  void showStillStoppingAlert();

  std::shared_ptr<AppObserver> observer_;
  Glib::RefPtr<Gtk::Application> app_;
  TovelApplicationDelegate delegate_;
  std::shared_ptr<GtkUiServices> ui_;
  UpdateAlerts updateAlerts_;
  TovelUpdater updates_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<ShopAppModel> model_;
  std::vector<std::unique_ptr<Gtk::ApplicationWindow>> windows_;
  // Goes before the windows it watches.
  std::unique_ptr<ContentFocus> contentFocus_;
  Glib::RefPtr<Gio::SimpleAction> checkForUpdates_;
  guint signalSources_[2] = {0, 0};
};

}  // namespace tovel
