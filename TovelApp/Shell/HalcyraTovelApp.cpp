#include "TovelApp/Shell/HalcyraTovelApp.h"

#include <csignal>

#include <glib-unix.h>

#include "TovelApp/Shell/SystemTunnel.h"
#include "TovelApp/Shell/ToplevelPresenting.h"
#include "TovelApp/ShopView/RemoteSetupSession.h"
#include "TovelApp/ShopView/ShopApiClient.h"
#include "TovelApp/ShopView/SystemTunnelService.h"
#include "TovelMac/Bundle/BuildInfo.h"
#include "TovelMac/KeyStore/LibsecretSecretStore.h"

namespace tovel {
namespace {

constexpr const char* fallbackIdentifier = "com.halcyra.tovel";

co::Task<void> quitThroughModel(std::shared_ptr<ShopAppModel> model, std::shared_ptr<AppObserver> observer) {
  co_await model->prepareToTerminate();
  if (observer) observer->quitRoutineFinished();
}

// The labels of a menu's items, depth first, joined by "|".
std::string labelsOf(const Glib::RefPtr<Gio::MenuModel>& menu) {
  std::string labels;
  for (int i = 0; i < menu->get_n_items(); ++i) {
    Glib::VariantBase label = menu->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"));
    if (label) {
      if (!labels.empty()) labels += "|";
      labels += Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get();
    }
    for (const auto link : {Gio::MenuModel::Link::SECTION, Gio::MenuModel::Link::SUBMENU}) {
      if (auto inner = menu->get_item_link(i, link)) {
        const auto more = labelsOf(inner);
        if (!more.empty()) labels += (labels.empty() ? "" : "|") + more;
      }
    }
  }
  return labels;
}

// The application's identifier, made the program's name first: that names the window's
// class, by which the desktop finds the program's entry (com.halcyra.tovel.desktop, its
// StartupWMClass) and with it the program's icon.
std::string identifiedProgram() {
  const auto identifier = buildInfo().identifier.value_or(fallbackIdentifier);
  g_set_prgname(identifier.c_str());
  return identifier;
}

GtkWidget* firstDescendant(GtkWidget* root, GType type) {
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(child, type)) return child;
    if (GtkWidget* inner = firstDescendant(child, type)) return inner;
  }
  return nullptr;
}

gboolean quitOnSignal(gpointer self) {
  static_cast<HalcyraTovelApp*>(self)->requestQuit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

HalcyraTovelApp::HalcyraTovelApp(std::shared_ptr<AppObserver> observer)
    : observer_(std::move(observer)),
      app_(Gtk::Application::create(identifiedProgram())),
      delegate_(g_main_context_default(), [] { return stopTunnelThroughFreshClient(); }),
      ui_(std::make_shared<GtkUiServices>([this] { return mainWindow(); }, nullptr)),
      updateAlerts_([this] { return mainWindow(); }),
      updates_(g_main_context_default(), buildInfo(), updateAlerts_) {
  try {
    defaults_ = std::make_shared<UserDefaults>(UserDefaults::defaultDirectory());
  } catch (const std::exception&) {
    // Without settings the window follows the desktop and keeps no device identifiers.
  }
  app_->signal_startup().connect([this] { onStartup(); });
  app_->signal_activate().connect([this] { onActivate(); });
}

HalcyraTovelApp::~HalcyraTovelApp() {
  for (guint& source : signalSources_) {
    if (source != 0) g_source_remove(source);
  }
  contentFocus_.reset();
  // The views hold the model: they go first.
  windows_.clear();
}

int HalcyraTovelApp::run() {
  signalSources_[0] = g_unix_signal_add(SIGTERM, quitOnSignal, this);
  signalSources_[1] = g_unix_signal_add(SIGINT, quitOnSignal, this);
  // The command line was read already: the application sees only the program's name.
  char name[] = "halcyra-tovel";
  char* arguments[] = {name, nullptr};
  return app_->run(1, arguments);
}

void HalcyraTovelApp::onStartup() {
  Gtk::Window::set_default_icon_name(app_->get_id());
  app_->add_action("about", [this] { showAbout(); });
  checkForUpdates_ = app_->add_action("check-for-updates", [this] { updates_.checkForUpdates(); });
  checkForUpdates_->set_enabled(updates_.canCheck());
  updates_.observeCanCheck([this](bool canCheck) { checkForUpdates_->set_enabled(canCheck); });
  app_->add_action("quit", [this] { requestQuit(); });
  app_->set_accel_for_action("app.quit", "<Primary>q");

  auto information = Gio::Menu::create();
  information->append("About Halcyra Tovel", "app.about");
  information->append(checkForUpdatesTitle, "app.check-for-updates");
  auto ending = Gio::Menu::create();
  ending->append("Quit Halcyra Tovel", "app.quit");
  auto application = Gio::Menu::create();
  application->append_section(information);
  application->append_section(ending);
  auto bar = Gio::Menu::create();
  bar->append_submenu(windowTitle, application);
  app_->set_menubar(bar);
}

void HalcyraTovelApp::showAbout() {
  auto* about = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
  gtk_about_dialog_set_program_name(about, windowTitle);
  // The installed icon of the application's identifier; a generic one where the build
  // runs uninstalled.
  const std::string identifier = app_->get_id();
  GtkIconTheme* icons = gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(about)));
  gtk_about_dialog_set_logo_icon_name(about,
                                      gtk_icon_theme_has_icon(icons, identifier.c_str()) ? identifier.c_str()
                                                                                          : "network-vpn-symbolic");
  gtk_about_dialog_set_comments(about, description);
  gtk_about_dialog_set_version(about, ("Build " + buildInfo().version.value_or("unknown")).c_str());
  gtk_about_dialog_set_copyright(about, copyright);
  gtk_about_dialog_set_license_type(about, GTK_LICENSE_CUSTOM);
  gtk_about_dialog_set_license(about, licence);
  gtk_window_set_transient_for(GTK_WINDOW(about), mainWindow());
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  // Gone when closed: each choice of About makes a fresh one.
  gtk_window_set_hide_on_close(GTK_WINDOW(about), FALSE);
  // Left to itself the toolkit gives the first of its texts the focus, which selects the
  // whole text: the first button takes it instead, and nothing is selected.
  if (GtkWidget* button = firstDescendant(GTK_WIDGET(about), GTK_TYPE_BUTTON)) {
    gtk_window_set_focus(GTK_WINDOW(about), button);
  }
  // Once it is gone, the focus goes back where it was in the window, not to the menu.
  if (contentFocus_) contentFocus_->returnAfter(GTK_WINDOW(about));
  presentToplevel(GTK_WINDOW(about));
}

void HalcyraTovelApp::onActivate() {
  if (!windows_.empty()) {
    windows_.front()->present();
    return;
  }
  makeWindow()->present();
}

Gtk::ApplicationWindow* HalcyraTovelApp::makeWindow() {
  auto window = std::make_unique<Gtk::ApplicationWindow>(app_);
  window->set_title(windowTitle);
  window->set_default_size(defaultWidth, defaultHeight);
  window->set_show_menubar(true);

  FoundationView::Options options;
  options.defaults = defaults_;
  if (observer_) options.actions = observer_->viewActions();
  auto* view = Gtk::make_managed<FoundationView>(false, model(), std::move(options));
  view->set_size_request(minimumWidth, minimumHeight);
  view->set_hexpand(true);
  view->set_vexpand(true);
  window->set_child(*view);

  // Closing the last window is a quit request: it waits for the handshake too.
  window->signal_close_request().connect(
      [this] {
        if (app_->get_windows().size() > 1) return false;
        requestQuit();
        return true;
      },
      false);
  window->signal_map().connect([this] { onRootAppear(); });
  if (!contentFocus_) contentFocus_ = std::make_unique<ContentFocus>(*window);
  if (observer_) {
    Gtk::Window& shown = *window;
    window->add_tick_callback([this, &shown](const Glib::RefPtr<Gdk::FrameClock>&) {
      if (shown.get_width() <= 0) return true;
      // Told outside the frame, so that the observer may run the loop itself.
      Glib::signal_idle().connect_once([this, &shown] { observer_->windowShown(*this, shown); });
      return false;
    });
  }
  windows_.push_back(std::move(window));
  return windows_.back().get();
}

void HalcyraTovelApp::onRootAppear() {
  delegate_.setPrepareToTerminate(
      [model = model(), observer = observer_] { return quitThroughModel(model, observer); });
  updates_.start();
}

const std::shared_ptr<ShopAppModel>& HalcyraTovelApp::model() {
  if (model_) return model_;
  std::shared_ptr<SecretStore> secrets;
  try {
    secrets = std::make_shared<LibsecretSecretStore>(ShopAppModel::defaultStorageRoot());
  } catch (const std::exception&) {
    // No home directory: the model says so itself when it opens its storage.
  }
  AppServices given{LinuxTunnelPlatform::Settings::system(), {}};
  given.remoteSetups.secrets = secrets;
  if (observer_) observer_->adjustServices(given);
  ShopAppModel::Services services;
  services.tunnel = std::make_shared<SystemTunnelService>(makeSystemTunnelClient(secrets, std::move(given.tunnel)));
  services.ui = ui_;
  services.defaults = defaults_;
  services.remoteSetups = std::make_shared<RemoteSetupSessionFactory>(std::move(given.remoteSetups));
  services.secrets = std::move(secrets);
  services.shopClients = std::make_shared<ShopApiClientFactory>();
  model_ = ShopAppModel::create(false, std::nullopt, std::nullopt, std::move(services));
  // The approval is asked for again by setting the component up again; while a setup
  // runs, its prompt is up already.
  ui_->setApprovalPrompt([weak = std::weak_ptr<ShopAppModel>(model_)] {
    if (auto model = weak.lock(); model && !model->busy()) model->setUpVPN();
  });
  return model_;
}

void HalcyraTovelApp::requestQuit() {
  delegate_.applicationShouldTerminate(
      [this](bool terminate) {
        if (!terminate) return;
        if (observer_) observer_->terminating();
        app_->quit();
      },
      [this] { showStillStoppingAlert(); });
}

void HalcyraTovelApp::showStillStoppingAlert() {
  showAlert(mainWindow(), {StillStoppingAlert::message, StillStoppingAlert::informativeText, {StillStoppingAlert::button}},
            nullptr);
}

std::string HalcyraTovelApp::menuItems() const { return labelsOf(app_->get_menubar()); }

GtkWindow* HalcyraTovelApp::mainWindow() const {
  return windows_.empty() ? nullptr : GTK_WINDOW(windows_.front()->gobj());
}

}  // namespace tovel
