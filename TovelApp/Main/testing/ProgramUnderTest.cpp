// The program as installed, with an observer the tests of the executable steer through
// HALCYRA_TOVEL_TEST_HOOK:
//   "report"            a line when the window is first drawn and when the quit ends;
//   "quit-when-shown"   also chooses the menu's Quit once the window is drawn;
//   "close-when-shown"  closes the window then;
//   "window-checks"     runs the checks of the window (WindowChecks.h), the last of
//                       which quits;
//   "colour-checks"     measures the toolkit's colours only, then quits;
//   "accessibility-checks"
//                       reads the window's accessibility tree on the bus of
//                       AT_SPI_BUS_ADDRESS, names, Tab stops and rows, then quits;
//   "screen-reader-after-the-console"
//                       the same with a screen reader beside it (screenReaderAfterTheConsole);
//   "remote-setup-journey", "approval-journey"
//                       take a journey through the real model (ModelJourneys.h) in the
//                       directory "journey" of the working directory, then quit.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "TovelApp/Main/TovelMain.h"
#include "TovelApp/Main/testing/ModelJourneys.h"
#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/Shell/AppObserver.h"
#include "TovelApp/Shell/HalcyraTovelApp.h"

#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>

namespace tovel::testprogram {
namespace {

// The window's class on X11, "name/class" as its class hint holds them.
std::string windowClass(Gtk::Window& window) {
  GdkSurface* surface = x11SurfaceOf(GTK_WIDGET(window.gobj()));
  if (!surface) return "none";
  XClassHint hint{};
  if (!XGetClassHint(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)), gdk_x11_surface_get_xid(surface),
                     &hint)) {
    return "none";
  }
  std::string held = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
  XFree(hint.res_name);
  XFree(hint.res_class);
  return held;
}

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class HookObserver final : public AppObserver {
 public:
  explicit HookObserver(std::string hook) : hook_(std::move(hook)) {}

  ShopViewActions viewActions() override {
    ShopViewActions actions;
    // The checks show states of their own: the model's actions would need a shop, a
    // sheet or a connection of the model's. Here only the calls are seen.
    if (checking()) {
      actions.forgetShop = [this] { calls_.emplace_back("forgetShop"); };
      actions.selectShop = [this](const halcyra::Uuid& id) { calls_.push_back("selectShop " + id.lowerText()); };
      actions.saveShop = [this] { calls_.emplace_back("saveShop"); };
      actions.cancelSetup = [this] { calls_.emplace_back("cancelSetup"); };
      actions.disconnect = [this] { calls_.emplace_back("disconnect"); };
      actions.startConnection = [this] { calls_.emplace_back("startConnection"); };
      actions.setUpVPN = [this] { calls_.emplace_back("setUpVPN"); };
      actions.cancelVPNSetup = [this] { calls_.emplace_back("cancelVPNSetup"); };
      actions.requestDeviceAccess = [this] { calls_.emplace_back("requestDeviceAccess"); };
      // What is typed stays in the fields: the states shown are the checks' own.
      actions.setEmail = [](std::string) {};
      actions.setPassword = [](std::string_view) {};
    }
    return actions;
  }

  void adjustServices(AppServices& services) override {
    if (hook_ == "remote-setup-journey") ModelJourneys::prepareRemoteSetup(services, journeyFolder());
    if (hook_ == "approval-journey") ModelJourneys::prepareApprovalPrompt(services, journeyFolder());
  }

  void windowShown(HalcyraTovelApp& app, Gtk::Window& window) override {
    auto& view = static_cast<FoundationView&>(*window.get_child());
    int givenWidth = 0;
    int givenHeight = 0;
    window.get_default_size(givenWidth, givenHeight);
    int leastWidth = 0;
    int leastHeight = 0;
    int natural = 0;
    view.measure(Gtk::Orientation::HORIZONTAL, -1, leastWidth, natural, natural, natural);
    view.measure(Gtk::Orientation::VERTICAL, -1, leastHeight, natural, natural, natural);
    auto size = [](int width, int height) { return std::to_string(width) + "x" + std::to_string(height); };
    line("shown title=" + std::string(window.get_title()) + " default=" + size(givenWidth, givenHeight) +
         " size=" + size(window.get_width(), window.get_height()) + " minimum=" + size(leastWidth, leastHeight) +
         " updates=" + (app.canCheckForUpdates() ? "enabled" : "disabled") +
         " scheme=" + (view.scheme() == ColorScheme::dark ? "dark" : "light") + " class=" + windowClass(window) +
         " menu=" + app.menuItems());
    WindowChecks checks{window, view, calls_, &quitFinished_};
    if (hook_ == "window-checks") {
      checks.startFocus();
      checks.filePanel();
      checks.everyStateFits();
      checks.sheetHoldsTheKeyboard();
      checks.focusRing();
      checks.approvalPrompt();
      checks.forgetFromRemoteSetup();
      checks.shopRowFocus();
      checks.sheetKeys();
      checks.linesCopied();
      checks.about();
      checks.listInSight();
      checks.toolkitColours();
      checks.textContrast();
      checks.rowKeepsFocus();
      checks.rowsInSight();
      checks.tabReachesRows();
      checks.focusAfterActions();
      checks.returnSignsIn();
      checks.consoleKeys();
      checks.textScale();
      // Quits as a user would.
      checks.quitFromARow();
      return;
    } else if (hook_ == "colour-checks") {
      checks.toolkitColours();
      checks.textContrast();
    } else if (hook_ == "accessibility-checks") {
      checks.accessibleNames();
      checks.tabStops();
      checks.altLetters();
      checks.selectedRowHeard();
      checks.sheetHeardAsADialog();
      checks.statusHeard();
      checks.treeOutlivesTheConsole();
    } else if (hook_ == "screen-reader-after-the-console") {
      checks.screenReaderAfterTheConsole();
    } else if (hook_ == "remote-setup-journey") {
      ModelJourneys{window, view, journeyFolder()}.remoteSetup();
    } else if (hook_ == "approval-journey") {
      ModelJourneys{window, view, journeyFolder()}.approvalPrompt();
    }
    if (hook_ == "close-when-shown") {
      window.close();
    } else if (hook_ != "report") {
      window.get_application()->activate_action("quit");
    }
  }

  void quitRoutineFinished() override {
    quitFinished_ = true;
    line("quit routine of the model finished");
  }
  void terminating() override { line("terminating"); }

 private:
  bool checking() const {
    return hook_ == "window-checks" || hook_ == "colour-checks" || hook_ == "accessibility-checks" ||
           hook_ == "screen-reader-after-the-console";
  }
  static std::filesystem::path journeyFolder() {
    const auto folder = std::filesystem::current_path() / "journey";
    std::filesystem::create_directories(folder);
    return folder;
  }

  std::string hook_;
  std::vector<std::string> calls_;
  bool quitFinished_ = false;
};

}  // namespace
}  // namespace tovel::testprogram

int main(int argc, char** argv) {
  std::shared_ptr<tovel::AppObserver> observer;
  const char* hook = std::getenv("HALCYRA_TOVEL_TEST_HOOK");
  const std::string_view known[] = {"report",         "quit-when-shown",      "close-when-shown",
                                    "window-checks",  "colour-checks",        "accessibility-checks",
                                    "remote-setup-journey", "approval-journey",     "screen-reader-after-the-console"};
  if (hook && std::find(std::begin(known), std::end(known), std::string_view(hook)) != std::end(known)) {
    observer = std::make_shared<tovel::testprogram::HookObserver>(hook);
  }
  return tovel::TovelMain::main(argc, argv, std::move(observer));
}
