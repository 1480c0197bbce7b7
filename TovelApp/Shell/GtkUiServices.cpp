#include "TovelApp/Shell/GtkUiServices.h"

#include <cctype>
#include <string>

#include "TovelApp/Shell/ToplevelPresenting.h"
#include "TovelApp/ShopView/TovelButtonStyle.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/ShopBrowser/ShopBrowser.h"

// GtkFileChooserNative and GtkMessageDialog are what GTK 4.8 offers; their successors
// arrive with 4.10.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tovel {
namespace {

std::shared_ptr<void> holdWidget(GtkWidget* widget) {
  return std::shared_ptr<void>(g_object_ref(widget), [](void* object) { g_object_unref(object); });
}

class GtkConsoleWindow final : public UiWindow {
 public:
  GtkConsoleWindow(GtkWindow* window, std::function<GtkWindow*()> opener)
      : window_(window), opener_(std::move(opener)) {
    hides_ = g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget* hidden, gpointer self) {
                                static_cast<GtkConsoleWindow*>(self)->handBackTheFocus(GTK_WINDOW(hidden));
                              }),
                              this);
  }
  ~GtkConsoleWindow() override {
    g_signal_handler_disconnect(window_, hides_);
    // Hidden first, as a close hides it, for a screen reader's sake (see presentToplevel).
    gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
    gtk_window_destroy(window_);
  }
  GtkConsoleWindow(const GtkConsoleWindow&) = delete;
  GtkConsoleWindow& operator=(const GtkConsoleWindow&) = delete;

  void present() override { presentToplevel(window_); }
  // Hides it: the window and its view stay for the next present.
  void close() override { gtk_window_close(window_); }

 private:
  // Closed while it held the focus, it hands the focus back to the window it was opened
  // from, as a desktop's window manager does: on a display without one the focus would
  // stay nowhere, and a screen reader, which follows the active window, would fall silent.
  void handBackTheFocus(GtkWindow* hidden) {
    if (!gtk_window_is_active(hidden) || !opener_) return;
    if (GtkWindow* opener = opener_(); opener && gtk_widget_get_visible(GTK_WIDGET(opener))) {
      gtk_window_present(opener);
    }
  }

  GtkWindow* window_;
  std::function<GtkWindow*()> opener_;
  gulong hides_ = 0;
};

class ShopBrowserConsole final : public ShopConsole {
 public:
  explicit ShopBrowserConsole(std::shared_ptr<ShopBrowser> browser) : browser_(std::move(browser)) {}

  std::shared_ptr<void> view() override { return holdWidget(browser_->webView()); }
  void load() override { browser_->load(); }
  co::Task<void> close() override {
    const auto browser = browser_;
    co_await browser->close();
  }
  co::Task<std::optional<std::string>> accountCookieHeader() override {
    const auto browser = browser_;
    co_return co_await browser->accountCookieHeader();
  }

 private:
  std::shared_ptr<ShopBrowser> browser_;
};

// GTK's patterns are case-sensitive; its suffixes are not, and "SHOP.ZQSHOP" is as
// much a setup file as "shop.zqshop".
void addPattern(GtkFileFilter* filter, const std::string& pattern) {
  const bool plainExtension = pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0 &&
                              pattern.find_first_of("*?[", 2) == std::string::npos;
  if (plainExtension) {
    gtk_file_filter_add_suffix(filter, pattern.c_str() + 2);
  } else {
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
}

void fileChosen(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<co::ReplySlot<std::optional<std::filesystem::path>>> slot(
      static_cast<co::ReplySlot<std::optional<std::filesystem::path>>*>(data));
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* chosen = g_file_get_path(file)) {
        path = chosen;
        g_free(chosen);
      }
      g_object_unref(file);
    }
  }
  g_object_unref(dialog);
  slot->resolve(std::move(path));
}

}  // namespace

GtkUiServices::GtkUiServices(std::function<GtkWindow*()> parent, std::function<void()> approvalPrompt)
    : parent_(std::move(parent)), approvalPrompt_(std::move(approvalPrompt)) {}

co::Task<std::optional<std::filesystem::path>> GtkUiServices::chooseFile(OpenPanel panel) {
  co::ReplySlot<std::optional<std::filesystem::path>> slot;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(panel.title.c_str(), parent_ ? parent_() : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  for (std::size_t index = 0; index < panel.filters.size(); ++index) {
    const auto& given = panel.filters[index];
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, given.name.c_str());
    for (const auto& pattern : given.patterns) addPattern(filter, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    if (index == 0) gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
    g_object_unref(filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(fileChosen), new co::ReplySlot(slot));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  co_return co_await slot.wait();
}

void showAlert(GtkWindow* parent, const UiServices::Alert& alert, std::function<void(std::size_t)> answered) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                             alert.message.c_str());
  if (!alert.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  }
  // The dialog has no title of its own: a screen reader names it by the alert's.
  gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL, alert.message.c_str(),
                                 GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, alert.informativeText.c_str(), -1);
  const auto buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  // One past the last when no button destroys anything.
  const std::size_t destructive = alert.destructive.value_or(buttons.size());
  // Each button with a letter of its own to press with Alt, and named once, by its title,
  // where the toolkit would name it by its label twice.
  std::u32string taken;
  auto add = [&](std::size_t index) {
    const std::string& title = buttons[index];
    std::string label;
    bool marked = false;
    for (std::size_t at = 0; at < title.size(); ++at) {
      const char c = title[at];
      if (c == '_') {
        label += "__";
        continue;
      }
      const char32_t lower = static_cast<char32_t>(std::tolower(static_cast<unsigned char>(c)));
      if (!marked && std::isalnum(static_cast<unsigned char>(c)) && taken.find(lower) == std::u32string::npos) {
        label += '_';
        taken += lower;
        marked = true;
      }
      label += c;
    }
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), static_cast<int>(index));
    nameOnce(button, title);
    return button;
  };
  // On this desktop a destructive button stands on the right and is never the default:
  // a stray Return must not destroy anything.
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    if (index != destructive) add(index);
  }
  if (destructive < buttons.size()) gtk_widget_add_css_class(add(destructive), "destructive-action");
  const std::size_t defaultButton = destructive == 0 ? buttons.size() - 1 : 0;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(defaultButton));
  struct Answer {
    std::function<void(std::size_t)> answered;
    std::size_t last;
  };
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        const std::size_t index = response >= 0 ? static_cast<std::size_t>(response) : answer->last;
        auto done = std::move(answer->answered);
        gtk_window_destroy(GTK_WINDOW(shown));
        if (done) done(index);
      }),
      new Answer{std::move(answered), buttons.size() - 1},
      [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
  presentToplevel(GTK_WINDOW(dialog));
}

co::Task<std::size_t> GtkUiServices::alert(Alert alert) {
  co::ReplySlot<std::size_t> slot;
  showAlert(parent_ ? parent_() : nullptr, alert, [slot](std::size_t index) { slot.resolve(index); });
  co_return co_await slot.wait();
}

void GtkUiServices::copyText(const std::string& text) {
  if (GdkDisplay* display = gdk_display_get_default()) {
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
  }
}

std::shared_ptr<UiWindow> GtkUiServices::openWindow(WindowRequest request) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, request.title.c_str());
  gtk_window_set_default_size(window, request.width, request.height);
  gtk_window_set_hide_on_close(window, TRUE);
  // Ctrl+W closes it as its close button does, before the page can take the key.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>w"),
                                                        gtk_named_action_new("window.close")));
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  if (request.content) gtk_window_set_child(window, static_cast<GtkWidget*>(request.content.get()));
  return std::make_shared<GtkConsoleWindow>(window, parent_);
}

std::shared_ptr<ShopConsole> GtkUiServices::makeShopConsole(const ShopBootstrap& setup,
                                                            std::function<void(const std::string&)> onDownloadStatus) {
  auto browser = std::make_shared<ShopBrowser>(setup);
  browser->onDownloadStatus = std::move(onDownloadStatus);
  return std::make_shared<ShopBrowserConsole>(std::move(browser));
}

void GtkUiServices::openSystemSettings() {
  if (approvalPrompt_) approvalPrompt_();
}

}  // namespace tovel

G_GNUC_END_IGNORE_DEPRECATIONS
