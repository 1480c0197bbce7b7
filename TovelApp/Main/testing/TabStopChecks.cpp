// The window's Tab stops as a keyboard user and a screen reader meet them, in each
// state the window shows.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "TovelApp/Main/testing/AccessibilityTree.h"
#include "TovelApp/Main/testing/ViewStates.h"
#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/ShopView/testing/FakePresentation.h"

namespace tovel::testprogram {

namespace {

// An empty name counts as no name, and so does one that starts like a class: "GtkButton" and
// "gtkmm__GtkBox" are refused, "Add shop" passes. Only the start is compared, and with its case,
// so a control whose real wording began with "Gtk" or "Tovel" would be refused as well.
bool namedByTheToolkit(const std::string& name) {
  return name.empty() || name.starts_with("gtkmm__") || name.starts_with("Gtk") || name.starts_with("Tovel");
}

// The window's states, each with what it is called in messages.
std::vector<std::pair<std::string, ShopViewState>> statesWalked() {
  ShopViewState none;
  none.startupReady = true;
  none.runtimeAvailable = true;
  auto connecting = readyShop();
  connecting.busy = true;
  connecting.busyMessage = "Connecting\u2026";
  connecting.canCancelConnection = true;
  connecting.rows.front().status = "Connecting\u2026";
  // The selected row is set apart from the rows, so it is assigned again once the status has
  // changed; otherwise the list would say one thing and the detail another.
  connecting.selectedRow = connecting.rows.front();
  return {{"no shops yet", none},
          {"a shop awaiting approval", busiestShop()},
          {"a shop ready to connect", readyShop()},
          {"connecting", connecting},
          {"connected", connectedShop()}};
}

}  // namespace

// Each state is tried in two ways: the accessibility tree is read once for names, then Tab is
// pressed round the window and the stops are compared with the order in which the screen is read.
// The names heard at the stops come from a fresh reading after each press.
void WindowChecks::tabStops() {
  std::vector<std::string> failures;
  auto tree = treeForCheck("tab-stops");
  if (!tree) return;
  std::string why;
  // Where a control is read on the screen: the header, the list's column, the detail's
  // column, the lines under them, the footer; then from the top down and from the left.
  auto place = [&](GtkWidget* widget) {
    // Measured from the view's corner, not the window's. A widget that has no bounds counts as
    // lying at 0, 0 of its area.
    const auto at = bounds(widget, GTK_WIDGET(view.gobj()));
    const double top = at ? at->origin.y : 0;
    const double left = at ? at->origin.x : 0;
    // Whatever none of the cases below claims belongs to the footer, the last area.
    int area = 4;
    if (gtk_widget_is_ancestor(widget, GTK_WIDGET(view.listScroller->gobj()))) {
      area = 1;
    } else if (gtk_widget_is_ancestor(widget, GTK_WIDGET(view.detailScroller->gobj()))) {
      area = 2;
    } else if (widget == GTK_WIDGET(view.copyReportButton->gobj()) || widget == GTK_WIDGET(view.addShopButton->gobj())) {
      area = 0;
    } else if (widget == GTK_WIDGET(view.errorLine->gobj()) || widget == GTK_WIDGET(view.noticeLine->gobj())) {
      area = 3;
    }
    // Tuples compare from the left, so the area decides before the height does: a list row at (1,
    // 300, 20) comes before a detail button at (2, 60, 300), though it lies lower.
    return std::tuple{area, top, left};
  };
  for (const auto& [where, state] : statesWalked()) {
    show(state);
    // Nothing that takes the focus goes without a name, shown or not yet reached.
    const auto nodes = tree->read(why);
    // A failed reading ends this state only. Its Tab round is skipped too, and the walk goes on
    // with the next state.
    if (!nodes) {
      failures.push_back(where + ": " + why);
      continue;
    }
    for (const auto& node : *nodes) {
      if (node.has(AccessibleState::focusable) && node.has(AccessibleState::showing) && namedByTheToolkit(node.name)) {
        failures.push_back(where + ": a focusable " + node.role + " is named \"" + node.name + "\"");
      } else if (node.name.starts_with("gtkmm__") || node.name.starts_with("Tovel")) {
        // A container of the window may go unnamed, but a screen reader reads out a
        // class name. (The toolkit's own parts, "Gtk...", name themselves so.)
        failures.push_back(where + ": a " + node.role + " is named \"" + node.name + "\"");
      }
    }
    // One round of Tab from the window's first stop, each stop heard by its name.
    gtk_window_set_focus(window.gobj(), nullptr);
    std::vector<GtkWidget*> stops;
    // The round ends when the focus is nowhere or back at the first stop. The limit of 40 lets the
    // check finish even if neither happens.
    for (int press = 0; press < 40; ++press) {
      pressTab(window);
      nextFrame(window);
      GtkWidget* focus = gtk_window_get_focus(window.gobj());
      if (!focus || (!stops.empty() && focus == stops.front())) break;
      // Coming back to a stop other than the first means a loop that leaves the first one out: A,
      // B, C, B is reported at the second B.
      if (std::find(stops.begin(), stops.end(), focus) != stops.end()) {
        failures.push_back(where + ": Tab came back to " + describe(focus) + " before the round ended");
        break;
      }
      stops.push_back(focus);
      const auto heard = tree->read(why);
      const auto focused = heard ? std::find_if(heard->begin(), heard->end(),
                                                [](const Accessible& a) { return a.has(AccessibleState::focused); })
                                 : std::vector<Accessible>::const_iterator{};
      // The order of the two tests matters: without a reading, the iterator belongs to no list and
      // must not be compared.
      if (!heard || focused == heard->end()) {
        failures.push_back(where + ": nothing is focused on the bus at " + describe(focus));
      } else if (namedByTheToolkit(focused->name)) {
        failures.push_back(where + ": the stop at " + describe(focus) + " is heard as " + focused->role + " \"" +
                           focused->name + "\"");
      }
    }
    std::vector<GtkWidget*> inView;
    // Stops of the window outside the view have no area in the order below, so they are left out
    // of it. Their names have already been checked above.
    for (GtkWidget* stop : stops) {
      if (gtk_widget_is_ancestor(stop, GTK_WIDGET(view.gobj()))) inView.push_back(stop);
    }
    // The round as the screen reads it, from its first place.
    std::string order;
    for (GtkWidget* stop : inView) order += (order.empty() ? "" : " > ") + describe(stop);
    std::fputs(("tab order, " + where + ": " + order + "\n").c_str(), stdout);
    if (!inView.empty()) {
      // A round of Tab is a circle, and where it was entered says nothing about its order. Turned
      // to begin at its least place, a round met as 3, 4, 1, 2 becomes 1, 2, 3, 4 and passes,
      // while 1, 3, 2, 4 stays as it is and fails.
      std::rotate(inView.begin(), std::min_element(inView.begin(), inView.end(), [&](GtkWidget* a, GtkWidget* b) {
                    return place(a) < place(b);
                  }),
                  inView.end());
    }
    if (!std::is_sorted(inView.begin(), inView.end(), [&](GtkWidget* a, GtkWidget* b) { return place(a) < place(b); })) {
      // The order reported is the one in which the stops were met, from before the turning.
      failures.push_back(where + ": Tab goes " + order);
    }
    const auto inList = std::count_if(inView.begin(), inView.end(), [&](GtkWidget* stop) {
      return gtk_widget_is_ancestor(stop, GTK_WIDGET(view.listScroller->gobj()));
    });
    // The rows share a single stop, and the arrows move among them. None is as wrong as two, also
    // in the state without shops, where the list's area must still take one Tab.
    if (inList != 1) failures.push_back(where + ": the shop list is " + std::to_string(inList) + " Tab stops");
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  std::fflush(stdout);
  report("tab-stops", failures);
}

// For each state the letters of the buttons in front are gathered and compared, then each is
// pressed with Alt to see that it arrives at its button. While the sheet is open, the buttons
// outside it are pressed for as well, and must not be reached.
void WindowChecks::altLetters() {
  std::vector<std::string> failures;
  auto states = statesWalked();
  states.emplace_back("the VPN card", withVPNCard(readyShop()));
  auto sheet = quietShop();
  sheet.showSetup = true;
  sheet.pendingFingerprint = std::string(64, 'a');
  states.emplace_back("the confirm sheet", sheet);
  // The remote setup in each of its phases, with the buttons each offers.
  using RemotePhase = RemoteSetupPresentation::Phase;
  // One session serves all four remote states. The phase is not part of a state, so it is kept by
  // the state's name and set on the session after that state is shown.
  auto session = std::make_shared<testsupport::FakePresentation>();
  std::map<std::string, RemotePhase> phases;
  for (const auto phase : {RemotePhase::accountSetup, RemotePhase::waitingApproval, RemotePhase::stopped, RemotePhase::failed}) {
    const auto where = "remote setup phase " + std::to_string(static_cast<int>(phase));
    phases.emplace(where, phase);
    states.emplace_back(where, withRemote(session));
  }
  for (const auto& [where, state] : states) {
    show(state);
    if (const auto phase = phases.find(where); phase != phases.end()) session->move(phase->second);
    nextFrame(window);
    GtkWidget* front = state.showSetup ? GTK_WIDGET(view.sheetScrim->gobj()) : GTK_WIDGET(view.gobj());
    std::map<guint, std::string> letters;
    std::vector<std::pair<GtkWidget*, guint>> pressable;
    std::vector<std::pair<GtkWidget*, guint>> behind;
    // Only mapped buttons are compared, so two buttons that are not shown together may have the
    // same letter.
    for (GtkWidget* button : mappedDescendants(GTK_WIDGET(window.gobj()), GTK_TYPE_BUTTON)) {
      GtkWidget* label = gtk_button_get_child(GTK_BUTTON(button));
      // The rows are reached by the list's arrows; the toolkit's own buttons keep theirs.
      if (!label || !GTK_IS_LABEL(label) || !gtk_widget_is_ancestor(button, GTK_WIDGET(view.gobj()))) continue;
      const std::string name = shownLabel(button);
      // Lower case makes "S" and "s" the same letter, as they are for the user. GDK_KEY_VoidSymbol
      // is what GTK gives for a label without a mnemonic.
      const guint key = gdk_keyval_to_lower(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)));
      if (!gtk_widget_is_ancestor(button, front)) {
        if (key != GDK_KEY_VoidSymbol) behind.emplace_back(button, key);
        continue;
      }
      if (key == GDK_KEY_VoidSymbol) {
        failures.push_back(where + ": \"" + name + "\" has no Alt letter");
        continue;
      }
      // emplace keeps the first holder of a letter and returns it, so the message can name both
      // buttons.
      if (const auto [at, added] = letters.emplace(key, name); !added) {
        failures.push_back(where + ": \"" + name + "\" and \"" + at->second + "\" share Alt+" + gdk_keyval_name(key));
      }
      // An insensitive button needs a letter of its own like the others, but it is not pressed
      // for.
      if (gtk_widget_is_sensitive(button)) pressable.emplace_back(button, key);
    }
    // Reached, not pressed: the handler stops the press before the button acts.
    auto reaches = [&](GtkWidget* button, guint key) {
      bool reached = false;
      const gulong handler = g_signal_connect(button, "mnemonic-activate", G_CALLBACK(+[](GtkWidget*, gboolean, gpointer data) {
                                                *static_cast<bool*>(data) = true;
                                                return TRUE;
                                              }),
                                              &reached);
      pressKey(GTK_WIDGET(window.gobj()), key, false, false, true);
      // The handler writes to a local of this call, so it must be gone before the call returns;
      // left connected, the next press would write to memory no longer in use.
      g_signal_handler_disconnect(button, handler);
      return reached;
    };
    for (const auto& [button, key] : pressable) {
      if (!reaches(button, key)) failures.push_back(where + ": Alt+" + gdk_keyval_name(key) + " does not reach \"" + shownLabel(button) + "\"");
    }
    for (const auto& [button, key] : behind) {
      // A letter that a button in front also has belongs to that one and was tried above, so it
      // says nothing about the button behind.
      if (letters.contains(key)) continue;
      if (reaches(button, key)) failures.push_back(where + ": Alt+" + gdk_keyval_name(key) + " reaches \"" + shownLabel(button) + "\" behind it");
    }
    std::string heard;
    for (const auto& [key, name] : letters) heard += std::string(heard.empty() ? "" : ", ") + gdk_keyval_name(key) + "=" + name;
    std::fputs(("alt letters, " + where + ": " + heard + "\n").c_str(), stdout);
  }
  // Replaces the last remote state, so that the window does not go on showing this check's
  // session.
  show(quietShop());
  gtk_window_set_focus(window.gobj(), nullptr);
  std::fflush(stdout);
  report("alt-letters", failures);
}

// Each row is selected in turn, and at each turn all the rows are read, so a row is heard both
// selected and not. Afterwards the arrow keys are tried from the last row.
void WindowChecks::selectedRowHeard() {
  std::vector<std::string> failures;
  auto tree = treeForCheck("selected-row-heard");
  if (!tree) return;
  std::string why;
  auto state = quietShop();
  for (std::size_t chosen = 0; chosen < state.rows.size(); ++chosen) {
    state.selected = state.rows[chosen].id;
    state.selectedRow = state.rows[chosen];
    show(state);
    const auto nodes = tree->read(why);
    if (!nodes) {
      failures.push_back(why);
      continue;
    }
    const std::string expected = state.rows[chosen].name + ", " + state.rows[chosen].status;
    for (std::size_t index = 0; index < state.rows.size(); ++index) {
      const auto& row = state.rows[index];
      const std::string name = row.name + ", " + row.status;
      const auto found = std::find_if(nodes->begin(), nodes->end(), [&](const Accessible& a) { return a.name == name; });
      if (found == nodes->end()) {
        failures.push_back("no row named \"" + name + "\"");
        continue;
      }
      const std::string heard = found->role + " \"" + name + "\", " + std::to_string(found->index + 1) + " of " +
                                std::to_string(found->siblings) + " in " + found->parentRole + " \"" +
                                found->parentName + "\"" + (found->has(AccessibleState::selected) ? ", selected" : "");
      std::fputs(("row heard: " + heard + "\n").c_str(), stdout);
      if (found->role != "list item" || found->parentRole != "list" || found->parentName != "Your shops") {
        failures.push_back("the row is heard as " + heard);
      }
      // Its place among the rows: the list holds the rows and, hidden, its empty text.
      const int rowsHeard = found->siblings - (found->siblings > static_cast<int>(state.rows.size()) ? 1 : 0);
      // With three rows, three or four children both count as three rows heard, while five count
      // as four and fail. The index must equal the row's own, so the hidden text may not stand
      // before the rows.
      if (rowsHeard != static_cast<int>(state.rows.size()) || found->index >= static_cast<int>(state.rows.size()) ||
          found->index != static_cast<int>(index)) {
        failures.push_back("the row " + std::to_string(index + 1) + " of " + std::to_string(state.rows.size()) +
                           " is heard as " + heard);
      }
      // Fails both ways: when the chosen row is not heard as selected, and when another one is.
      if (found->has(AccessibleState::selected) != (index == chosen)) {
        failures.push_back(std::string(index == chosen ? "the selected " : "an unselected ") + "row is heard as " +
                           heard);
      }
    }
  }
  // The arrows move through the rows inside the list's one stop.
  show(state);
  gtk_window_set_focus(window.gobj(), nullptr);
  for (int press = 0; press < 20 && !focusInside(window, *view.listScroller); ++press) pressTab(window);
  // The loop above ended with the last row selected, so that is the one Tab must arrive at.
  Gtk::Button* selectedRow = view.rowButtons.back();
  if (!focusOn(window, *selectedRow)) failures.push_back("Tab into the list reached " + focusName(window));
  // From the third row: Up to the second, Up to the first, Up again stays there without wrapping
  // to the end, then Down to the second.
  const std::pair<guint, std::size_t> steps[] = {{GDK_KEY_Up, 1}, {GDK_KEY_Up, 0}, {GDK_KEY_Up, 0}, {GDK_KEY_Down, 1}};
  for (const auto& [key, row] : steps) {
    pressKey(window, key);
    nextFrame(window);
    if (!focusOn(window, *view.rowButtons[row])) {
      failures.push_back(std::string(key == GDK_KEY_Up ? "Up" : "Down") + " moved the focus to " + focusName(window) +
                         ", not row " + std::to_string(row + 1));
    }
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  std::fflush(stdout);
  report("selected-row-heard", failures);
}

}  // namespace tovel::testprogram
