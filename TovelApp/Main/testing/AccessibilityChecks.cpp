// What a screen reader hears of the window, read from its accessibility tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <set>
#include <utility>

#include "TovelApp/Main/testing/AccessibilityTree.h"
#include "TovelApp/Main/testing/ViewStates.h"
#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/Shell/GtkUiServices.h"

#include <webkit/webkit.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tovel::testprogram {

void WindowChecks::accessibleNames() {
  std::vector<std::string> failures;
  auto tree = treeForCheck("accessible-names");
  if (!tree) return;
  std::string why;
  // What a screen reader must hear in each state, by role and name, and that none of the
  // controls it reads is named by a class of the toolkit.
  using Heard = std::pair<std::string, std::string>;
  auto expect = [&](const std::string& where, const std::vector<Heard>& heard) {
    nextFrame(window);
    const auto nodes = tree->read(why);
    if (!nodes) {
      failures.push_back(where + ": " + why);
      return;
    }
    for (const auto& expected : heard) {
      const auto& [role, name] = expected;
      // By the pair: clang 14 cannot capture a structured binding.
      const auto found = std::find_if(nodes->begin(), nodes->end(), [&](const Accessible& a) {
        return a.role == expected.first && a.name == expected.second;
      });
      if (found == nodes->end()) {
        failures.push_back(where + ": no " + role + " named \"" + name + "\"");
      } else {
        std::fputs(("accessible " + role + ": " + name + "\n").c_str(), stdout);
      }
    }
    // What takes the focus or is read as content; the toolkit's own containers and
    // scroll bars are named by their class whatever the window does.
    static const std::set<std::string> read = {"button",       "toggle button", "text box",  "combo box", "check box",
                                               "radio button", "menu item",     "image",     "list item", "list"};
    for (const auto& node : *nodes) {
      if (!read.contains(node.role)) continue;
      if (node.name.empty() || node.name.starts_with("gtkmm__") || node.name.starts_with("Gtk")) {
        failures.push_back(where + ": a " + node.role + " is named \"" + node.name + "\"");
      }
    }
  };
  auto state = quietShop();
  show(state);
  std::vector<Heard> heard;
  for (const auto& row : state.rows) heard.emplace_back("list item", row.name + ", " + row.status);
  heard.emplace_back("text box", "Shop email");
  heard.emplace_back("text box", "Shop password");
  // Each button named once, by its title, without the mark of its Alt letter.
  for (const char* title : {"Copy connection report", "Add shop", "Refresh approval", "Import signed approval", "Forget this shop"}) {
    heard.emplace_back("button", title);
  }
  expect("the shop list and its sign-in", heard);
  show(connectedShop());
  expect("a connected shop", {{"button", "Disconnect"}, {"button", "Open Halcyra"}});

  state.showSetup = true;
  state.pendingFingerprint = std::string(64, 'a');
  show(state);
  expect("the confirm sheet", {{"text box", "Fingerprint confirmed with administrator"}});
  state.showSetup = false;
  show(state);

  // Each button named once, by its title.
  showAlert(window.gobj(), {"A question", "Its explanation.", {"Forget", "Cancel"}, 0}, nullptr);
  GtkWidget* alert = nullptr;
  if (runUntil([&] { return (alert = shownToplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; })) {
    expect("an alert", {{"dialog", "A question"}, {"button", "Forget"}, {"button", "Cancel"}});
    // Each button has an Alt letter of its own.
    std::set<gunichar> letters;
    for (GtkWidget* button : mappedDescendants(alert, GTK_TYPE_BUTTON)) {
      GtkWidget* label = gtk_button_get_child(GTK_BUTTON(button));
      const guint key = label && GTK_IS_LABEL(label) ? gtk_label_get_mnemonic_keyval(GTK_LABEL(label)) : GDK_KEY_VoidSymbol;
      if (key == GDK_KEY_VoidSymbol || !letters.insert(gdk_keyval_to_lower(key)).second) {
        failures.push_back("the alert's button \"" + shownLabel(button) + "\" has no Alt letter of its own");
      }
    }
    gtk_window_destroy(GTK_WINDOW(alert));
  } else {
    failures.emplace_back("no alert appeared");
  }
  std::fflush(stdout);
  report("accessible-names", failures);
}

void WindowChecks::sheetHeardAsADialog() {
  std::vector<std::string> failures;
  auto tree = treeForCheck("sheet-heard-as-a-dialog");
  if (!tree) return;
  std::string why;
  auto state = quietShop();
  state.showSetup = true;
  state.pendingFingerprint = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  show(state);
  const auto nodes = tree->read(why);
  if (!nodes) {
    report("sheet-heard-as-a-dialog", {why});
    return;
  }
  const auto dialog = std::find_if(nodes->begin(), nodes->end(), [](const Accessible& a) { return a.role == "dialog"; });
  if (dialog == nodes->end()) {
    failures.emplace_back("no dialog while the sheet stands");
  } else {
    std::fputs(("sheet heard: " + dialog->role + " \"" + dialog->name + "\", \"" + dialog->description + "\"\n").c_str(),
               stdout);
    if (dialog->name != "Confirm this shop") failures.push_back("the dialog is named \"" + dialog->name + "\"");
    for (const std::string& said : {std::string("Compare the fingerprint with the value your administrator shows"),
                                    state.pendingFingerprint}) {
      if (dialog->description.find(said) == std::string::npos) {
        failures.push_back("the dialog's description \"" + dialog->description + "\" leaves out \"" + said + "\"");
      }
    }
  }
  // What stands behind the sheet is out of the tree while it stands.
  std::vector<std::string> behind = {"Copy connection report", "Add shop", "Your shops", "Appearance", "Shop email"};
  for (const auto& row : state.rows) behind.push_back(row.name + ", " + row.status);
  int insideUpTo = -1;
  for (auto node = nodes->begin(); node != nodes->end(); ++node) {
    if (node == dialog) insideUpTo = node->depth;
    else if (insideUpTo >= 0 && node->depth <= insideUpTo) insideUpTo = -1;
    if (insideUpTo >= 0) continue;
    if (std::find(behind.begin(), behind.end(), node->name) != behind.end()) {
      failures.push_back("behind the sheet the tree holds " + node->role + " \"" + node->name + "\"");
    }
  }
  state.showSetup = false;
  show(state);
  // Back once it is gone.
  if (const auto after = tree->read(why); after && std::none_of(after->begin(), after->end(), [](const Accessible& a) {
        return a.name == "Add shop";
      })) {
    failures.emplace_back("the window's controls stay out of the tree after the sheet");
  }
  std::fflush(stdout);
  report("sheet-heard-as-a-dialog", failures);
}

void WindowChecks::statusHeard() {
  std::vector<std::string> failures;
  auto tree = treeForCheck("status-heard");
  if (!tree) return;
  std::string why;
  auto state = readyShop();
  show(state);
  view.detailPane()->connection.connectionButton->grab_focus();
  tree->watchDescriptions();
  // The spinner while the model works, by what it does.
  state.busy = true;
  state.busyMessage = "Checking the encrypted connection\u2026";
  show(state);
  if (const auto nodes = tree->read(why)) {
    const bool heard = std::any_of(nodes->begin(), nodes->end(), [&](const Accessible& a) {
      return a.has(AccessibleState::busy) && a.name == state.busyMessage;
    });
    if (!heard) failures.push_back("nothing busy is named \"" + state.busyMessage + "\"");
  } else {
    failures.push_back(why);
  }
  // Each line as it appears reaches the bus, whichever control has the focus.
  const std::string lines[] = {state.busyMessage, "Device approval refreshed.",
                               "The VPN could not connect. Try again, or restart this computer."};
  state.busy = false;
  state.notice = lines[1];
  show(state);
  state.notice.reset();
  state.error = lines[2];
  show(state);
  nextFrame(window);
  runUntil([] { return false; }, std::chrono::milliseconds(200));
  const auto said = tree->takeDescriptions();
  for (const auto& line : lines) {
    if (std::none_of(said.begin(), said.end(), [&](const std::string& d) { return d.find(line) != std::string::npos; })) {
      failures.push_back("\"" + line + "\" never reached the bus");
    }
  }
  std::fflush(stdout);
  report("status-heard", failures);
}

namespace {
// What the screen reader beside the checks has said, line by line, from the debug log
// that HALCYRA_TOVEL_SCREEN_READER_LOG names; none when no screen reader runs.
std::optional<std::vector<std::string>> spokenLines() {
  const char* path = std::getenv("HALCYRA_TOVEL_SCREEN_READER_LOG");
  if (!path) return std::nullopt;
  static constexpr std::string_view said = "SPEECH OUTPUT: ";
  std::vector<std::string> lines;
  std::ifstream log(path);
  for (std::string line; std::getline(log, line);) {
    if (const auto at = line.find(said); at != std::string::npos) lines.push_back(line.substr(at + said.size()));
  }
  return lines;
}

// Whether the screen reader says `control`'s name once it takes the focus; what it said
// goes into `heard`.
bool spokenOnFocus(Gtk::Widget& control, const std::string& name, std::string& heard) {
  const auto before = spokenLines();
  if (!before) return false;
  control.grab_focus();
  return runUntil(
      [&] {
        const auto now = spokenLines();
        heard.clear();
        for (std::size_t at = before->size(); now && at < now->size(); ++at) heard += (*now)[at] + "\n";
        return heard.find(name) != std::string::npos;
      },
      std::chrono::seconds(20));
}
}  // namespace

void WindowChecks::consoleOpenedAndClosed(std::vector<std::string>& failures, const std::function<void()>& whileShown) {
  // The console as the model opens it: shown, closed with Ctrl+W, then let go of at
  // Disconnect.
  {
    GtkUiServices services([this] { return window.gobj(); }, nullptr);
    GtkWidget* content = webkit_web_view_new();
    // Closed once its page has loaded, as a user closes it: its web process is then past
    // its start, whose own connection to the accessibility bus an early close cuts short
    // (the sandboxed process then complains on the program's error output).
    bool loaded = false;
    auto onLoad = +[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
    };
    const gulong loads = g_signal_connect(content, "load-changed", G_CALLBACK(onLoad), &loaded);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(content), "<p>The shop's console</p>", "about:blank");
    auto console = services.openWindow(
        {"Halcyra", 400, 300, std::shared_ptr<void>(g_object_ref_sink(content), [](void* o) { g_object_unref(o); })});
    console->present();
    GtkWidget* shown = nullptr;
    if (runUntil([&] { return (shown = gtk_widget_get_ancestor(content, GTK_TYPE_WINDOW)) && gtk_widget_get_mapped(shown); })) {
      if (!runUntil([&] { return loaded; })) failures.emplace_back("the console's page did not load");
      nextFrame(shown);
      whileShown();
      pressKey(shown, GDK_KEY_w, true);
      runUntil([&] { return !gtk_widget_get_mapped(shown); });
      // Gone from the screen, the window still hears of changes of its state that the
      // toolkit passes to the bus: on a desktop its activation, as the focus moves on;
      // the virtual display has no window manager, so a change of focusability, undone at
      // once, stands for it.
      const bool focusable = gtk_widget_get_focusable(shown);
      gtk_widget_set_focusable(shown, !focusable);
      gtk_widget_set_focusable(shown, focusable);
    } else {
      failures.emplace_back("the console window was not shown");
    }
    g_signal_handler_disconnect(content, loads);
  }
  // Active again once the console has gone, though the virtual display has no window
  // manager to see to it: a screen reader presents only what the active window does.
  if (!runUntil([&] { return window.is_active(); })) {
    failures.emplace_back("the window did not become active again once the console had gone");
  }
  show(readyShop());
}

void WindowChecks::screenReaderAfterTheConsole() {
  std::vector<std::string> failures;
  if (!spokenLines()) {
    report("screen-reader-after-the-console", {"no screen reader's log is named"});
    return;
  }
  show(connectedShop());
  std::string heard;
  // Before the console, so that what follows shows the console's doing.
  if (!spokenOnFocus(*view.copyReportButton, "Copy connection report", heard)) {
    failures.push_back("the screen reader did not say the focused control before the console: " + heard);
  }
  consoleOpenedAndClosed(failures, [] {});
  if (!spokenOnFocus(*view.addShopButton, "Add shop", heard)) {
    failures.push_back("the screen reader said nothing of the focused control after the console: \"" + heard + "\"");
  }
  std::fputs(("the screen reader said after the console: " + heard).c_str(), stdout);
  std::fflush(stdout);
  report("screen-reader-after-the-console", failures);
}

void WindowChecks::treeOutlivesTheConsole() {
  std::vector<std::string> failures;
  auto tree = treeForCheck("tree-outlives-the-console");
  if (!tree) return;
  std::string why;
  show(connectedShop());
  const auto before = tree->read(why);
  if (!before) {
    report("tree-outlives-the-console", {why});
    return;
  }
  tree->watchApplicationChildren();
  consoleOpenedAndClosed(failures, [&] { tree->read(why); });
  // A screen reader's library takes an application named as its own child as a child of
  // itself, and as removed, as the application itself gone.
  for (const auto& change : tree->takeApplicationChildChanges()) {
    if (change.namesItself()) failures.push_back("the application announced itself as its own child, " + change.kind);
  }
  int dead = 0;
  std::string first;
  for (const auto& node : *before) {
    if (node.role == "application" || tree->answers(node)) continue;
    if (dead++ == 0) first = node.role + " \"" + node.name + "\"";
  }
  if (dead > 0) {
    failures.push_back(std::to_string(dead) + " of the window's " + std::to_string(before->size()) +
                       " objects no longer answer, the first " + first);
  }
  if (const auto after = tree->read(why); !after) failures.push_back("the tree cannot be read after the console: " + why);
  report("tree-outlives-the-console", failures);
}

}  // namespace tovel::testprogram

G_GNUC_END_IGNORE_DEPRECATIONS
