#include <filesystem>
#include <memory>

#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include "TovelApp/Main/TovelMain.h"
#include "TovelApp/ShopView/FoundationView.h"

namespace tovel {
namespace {

constexpr int width = 820;
constexpr int height = 600;

// The picker shows the stored appearance; settings that do not exist are not made.
std::shared_ptr<UserDefaults> existingDefaults() {
  try {
    const auto directory = UserDefaults::defaultDirectory();
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) return nullptr;
    return std::make_shared<UserDefaults>(directory);
  } catch (const std::exception&) {
    return nullptr;
  }
}

GLogWriterOutput silent(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

}  // namespace

int TovelMain::snapshot(bool dark, const std::string& path) {
  g_log_set_writer_func(silent, nullptr, nullptr);
  // The software renderer draws the same picture on every machine and leaves no GL
  // driver caches or driver messages behind; a renderer the caller names is kept.
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  if (!gtk_init_check()) return 1;
  Gtk::init_gtkmm_internals();
  // The same picture on every desktop: one theme, one font.
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", "gtk-font-name", "DejaVu Sans 10", nullptr);

  FoundationView::Options options;
  options.scheme = dark ? ColorScheme::dark : ColorScheme::light;
  options.defaults = existingDefaults();
  // The preview model touches no storage, secret store, tunnel or network.
  auto* view = Gtk::make_managed<FoundationView>(true, nullptr, std::move(options));
  // GTK draws only what is mapped: the window shows for the moment of the picture.
  Gtk::Window window;
  bool drawn = presentAtSize(window, *view, width, height);
  if (drawn) {
    view->refresh();
    drawn = presentAtSize(window, *view, width, height) && renderToPng(*view, path, 2);
  }
  window.unset_child();
  return drawn ? 0 : 1;
}

}  // namespace tovel
