// What a screen reader hears of the window, read from its accessibility tree.
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "TovelApp/Main/testing/AccessibilityTree.h"
#include "TovelApp/Main/testing/ViewStates.h"
#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/Shell/GtkUiServices.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tovel::testprogram {

void WindowChecks::accessibleNames() {
  std::vector<std::string> failures;
  std::string why;
  auto tree = AccessibilityTree::connect(why);
  if (!tree) {
    report("accessible-names", {why});
    return;
  }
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
  expect("the shop list and its sign-in", heard);

  state.showSetup = true;
  state.pendingFingerprint = std::string(64, 'a');
  show(state);
  expect("the confirm sheet", {{"text box", "Fingerprint confirmed with administrator"}});
  state.showSetup = false;
  show(state);

  showAlert(window.gobj(), {"A question", "Its explanation.", {"OK"}}, nullptr);
  GtkWidget* alert = nullptr;
  if (runUntil([&] { return (alert = shownToplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; })) {
    expect("an alert", {{"dialog", "A question"}});
    gtk_window_destroy(GTK_WINDOW(alert));
  } else {
    failures.emplace_back("no alert appeared");
  }
  std::fflush(stdout);
  report("accessible-names", failures);
}

}  // namespace tovel::testprogram

G_GNUC_END_IGNORE_DEPRECATIONS
