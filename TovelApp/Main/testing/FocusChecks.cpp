// The keyboard's focus through the model's changes, as a keyboard user meets it: rings
// measured by pixels, keys pressed through the X server.
#include <chrono>
#include <cmath>

#include "TovelApp/Main/testing/ViewStates.h"
#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/Shell/GtkUiServices.h"
#include "TovelApp/ShopView/ShopViewParts.h"

namespace tovel::testprogram {

namespace {

using namespace std::chrono_literals;

// A widget held by its toolkit object, so that it can be compared with the focus even
// after the view has let it go.
class Held {
 public:
  explicit Held(Gtk::Widget& widget) : widget_(GTK_WIDGET(g_object_ref(widget.gobj()))) {}
  ~Held() { g_object_unref(widget_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  GtkWidget* get() const { return widget_; }
  bool focused(Gtk::Window& window) const { return gtk_window_get_focus(window.gobj()) == widget_; }

 private:
  GtkWidget* widget_;
};

// A press of Space on the focused button, and what the view asked of the model.
std::vector<std::string> pressSpace(Gtk::Window& window, std::vector<std::string>& calls) {
  calls.clear();
  pressKey(window, GDK_KEY_space);
  // A button pressed by key shows itself pressed a moment before it is clicked.
  runUntil([&] { return !calls.empty(); }, 2s);
  return calls;
}

std::string joined(const std::vector<std::string>& items) {
  std::string all;
  for (const auto& item : items) all += (all.empty() ? "" : ", ") + item;
  return all.empty() ? "nothing" : all;
}

// The widget is drawn within the part of its scroller that is in sight.
bool inSight(Gtk::Widget& widget, Gtk::Window& window) {
  const auto at = bounds(widget, window);
  GtkWidget* scroller = scrollerOf(widget);
  const auto visible = scroller ? bounds(scroller, GTK_WIDGET(window.gobj())) : std::nullopt;
  return at && at->size.height >= 1 && (!scroller || (visible && inside(*at, *visible)));
}

}  // namespace

void WindowChecks::startFocus() {
  std::vector<std::string> failures;
  // The model's start-up check keeps everything but the report's button off.
  runUntil([&] { return !view.model()->busy(); }, 10s);
  nextFrame(window);
  nextFrame(window);
  if (focusOn(window, *view.copyReportButton)) {
    failures.emplace_back("the focus is on Copy connection report: Space copies the report");
  } else if (!focusOn(window, *view.addShopButton)) {
    failures.push_back("with no shop the focus is on " + focusName(window));
  }
  report("start-focus", failures);
}

void WindowChecks::rowKeepsFocus() {
  std::vector<std::string> failures;
  auto state = connectedShop();
  show(state);
  gtk_window_set_focus(window.gobj(), nullptr);
  nextFrame(window);
  const auto unfocused = picture(view);
  const Held row(*view.rowButtons.at(1));
  gtk_widget_grab_focus(row.get());
  gtk_window_set_focus_visible(window.gobj(), TRUE);
  nextFrame(window);
  // Passes of the connection monitor: the connected shop's status, then the focused
  // shop's own.
  const char* statuses[] = {"Connected \u00b7 handshake 3 s ago", "Connected \u00b7 handshake 8 s ago"};
  for (const char* status : statuses) {
    state.rows.front().status = status;
    state.selectedRow = state.rows.front();
    show(state);
  }
  state.rows.at(1).status = "Approved \u00b7 Connect to refresh";
  show(state);
  for (int frame = 0; frame < 3; ++frame) nextFrame(window);
  if (GTK_WIDGET(view.rowButtons.at(1)->gobj()) != row.get()) failures.emplace_back("the row was made anew");
  if (!row.focused(window)) {
    failures.push_back("the focus went to " + focusName(window));
  } else if (std::string why; !unfocused || !ringAgainst(*unfocused, row.get(), view, why)) {
    failures.push_back("no ring: " + (unfocused ? why : std::string("no picture")));
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  report("row-keeps-focus", failures);
}

void WindowChecks::rowsInSight() {
  std::vector<std::string> failures;
  window.set_default_size(820, 500);
  runUntil([&] { return window.get_height() < 600; });
  auto state = manyShops(9);
  show(state);
  auto adjustment = view.listScroller->get_vadjustment();
  const double most = adjustment->get_upper() - adjustment->get_page_size();
  if (most < 40) {
    failures.push_back("nothing to scroll: " + std::to_string(most));
  } else {
    adjustment->set_value(most);
    nextFrame(window);
    const auto chosen = state.rows.back();
    Gtk::Button& last = *view.rowButtons.back();
    calls.clear();
    pressPointer(last);
    releasePointer(window);
    if (calls != std::vector<std::string>{"selectShop " + chosen.id.lowerText()}) {
      failures.push_back("the click asked " + joined(calls));
    }
    showSelected(state, chosen);
    nextFrame(window);
    if (std::abs(adjustment->get_value() - most) > 1) {
      failures.push_back("the list moved from " + std::to_string(most) + " to " + std::to_string(adjustment->get_value()));
    }
    if (!inSight(*view.rowButtons.back(), window)) failures.emplace_back("the selected row went out of sight");

    // A shop added where the list is out of sight: the first in the list's order.
    state.rows.insert(state.rows.begin(), {halcyra::Uuid::random(), "Abbey Shop", "Registered"});
    show(state);
    for (int frame = 0; frame < 3; ++frame) nextFrame(window);
    if (!inSight(*view.rowButtons.front(), window)) failures.emplace_back("the new shop is out of sight");
  }
  adjustment->set_value(0);
  window.set_default_size(820, 600);
  runUntil([&] { return window.get_height() == 600; });
  report("rows-in-sight", failures);
}

void WindowChecks::tabReachesRows() {
  std::vector<std::string> failures;
  auto state = connectedShop();
  show(state);
  int pass = 0;
  // A pass of the connection monitor between two presses.
  auto monitorPass = [&] {
    state.rows.front().status = ++pass % 2 ? "Checking connection\u2026" : "Connected \u00b7 Sign in to Halcyra";
    state.selectedRow = state.rows.front();
    show(state);
  };
  for (const bool backward : {false, true}) {
    const std::string key = backward ? "Shift+Tab" : "Tab";
    gtk_window_set_focus(window.gobj(), nullptr);
    // The list is one stop, at its selected row.
    for (int press = 0; press < 30 && !focusInside(window, *view.listScroller); ++press) {
      pressKey(window, GDK_KEY_Tab, false, backward);
      monitorPass();
    }
    if (!focusOn(window, *view.rowButtons.front())) {
      failures.push_back(key + " reached " + focusName(window) + ", not the selected row");
      continue;
    }
    std::vector<bool> reached(view.rowButtons.size(), false);
    reached.front() = true;
    for (std::size_t press = 1; press < view.rowButtons.size(); ++press) {
      pressKey(window, GDK_KEY_Down);
      monitorPass();
      for (std::size_t index = 0; index < view.rowButtons.size(); ++index) {
        if (focusOn(window, *view.rowButtons[index])) reached[index] = true;
      }
    }
    for (std::size_t index = 0; index < reached.size(); ++index) {
      if (!reached[index]) failures.push_back("Down after " + key + " never reached " + state.rows[index].name);
    }
    // Tab leaves the list from any row.
    pressKey(window, GDK_KEY_Tab, false, backward);
    if (focusInside(window, *view.listScroller)) failures.push_back(key + " from the last row stayed in the list");
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  report("tab-reaches-rows", failures);
}

void WindowChecks::focusAfterActions() {
  std::vector<std::string> failures;
  auto& pane = *view.detailPane();
  auto& connection = *pane.connection.connectionButton;
  gtk_window_set_focus_visible(window.gobj(), TRUE);
  auto expectFocus = [&](const std::string& step, Gtk::Widget& widget) {
    nextFrame(window);
    if (!focusOn(window, widget)) failures.push_back(step + ": the focus is on " + focusName(window));
  };
  // Space on the control, as a keyboard user presses it.
  auto press = [&](Gtk::Widget& control, const std::string& action) {
    const std::string name = describe(control);
    control.grab_focus();
    if (const auto asked = pressSpace(window, calls); asked != std::vector<std::string>{action}) {
      failures.push_back(name + " asked " + joined(asked));
    }
  };

  // Connect: the button turns into Cancel connection, then Disconnect.
  auto state = readyShop();
  show(state);
  press(connection, "startConnection");
  state.busy = true;
  state.hasActiveWork = true;
  state.busyMessage = "Checking the shop on this network\u2026";
  show(state);
  state.canCancelConnection = true;
  state.busyMessage = "Connecting\u2026";
  show(state);
  expectFocus("while connecting", connection);
  state = connectedShop();
  show(state);
  expectFocus("connected", connection);

  // Disconnect: the button is off while the tunnel stops, then reads Connect.
  press(connection, "disconnect");
  state.busy = true;
  state.busyMessage = "Disconnecting\u2026";
  show(state);
  // Never on nothing meanwhile: the list holds it, by its name, with every row off.
  expectFocus("while disconnecting", *view.rowsBox);
  state = readyShop();
  state.notice = "Disconnected.";
  show(state);
  expectFocus("disconnected", connection);

  // Set up VPN: its cancel takes the focus, in sight; once the component is ready the
  // selected row has it.
  auto& card = pane.vpnCard;
  state = quietShop();
  state.startupReady = false;
  show(state);
  press(*card.setUpButton, "setUpVPN");
  state = withVPNCard(state);
  state.runtimeNeedsApproval = false;
  show(state);
  expectFocus("setting up", *card.cancelButton);
  nextFrame(window);
  if (!inSight(*card.cancelButton, window)) failures.emplace_back("Cancel setup is out of sight");
  state.busy = false;
  state.preparingRuntime = false;
  state.startupReady = true;
  show(state);
  expectFocus("set up", *view.rowButtons.front());

  // Request device access: the request clears the password, so the selected row takes
  // the focus once the model is done.
  state = quietShop();
  state.passwordEntered = true;
  show(state);
  press(*pane.requestButton, "requestDeviceAccess");
  state.passwordEntered = false;
  state.busy = true;
  state.busyMessage = "Requesting access\u2026";
  show(state);
  state.busy = false;
  state.notice = "Access requested.";
  show(state);
  expectFocus("access requested", *view.rowButtons.front());

  // A new selection shows its shop from the top of the pane.
  window.set_default_size(820, 500);
  runUntil([&] { return window.get_height() < 600; });
  state = connectedShop();
  show(state);
  auto adjustment = view.detailScroller->get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  nextFrame(window);
  if (adjustment->get_value() < 20) failures.emplace_back("the connected shop's detail does not scroll");
  state = quietShop();
  state.selected = state.rows.at(1).id;
  state.selectedRow = state.rows.at(1);
  show(state);
  nextFrame(window);
  if (adjustment->get_value() > 0.5) {
    failures.push_back("the new selection is shown from " + std::to_string(adjustment->get_value()));
  }
  window.set_default_size(820, 600);
  runUntil([&] { return window.get_height() == 600; });
  gtk_window_set_focus(window.gobj(), nullptr);
  report("focus-after-actions", failures);
}

void WindowChecks::returnSignsIn() {
  std::vector<std::string> failures;
  auto& pane = *view.detailPane();
  struct Case {
    const char* name;
    std::string email;
    bool password;
    bool sent;
  };
  const Case cases[] = {
      {"both fields filled", "ada@example.test", true, true},
      {"no e-mail", "", true, false},
      {"no password", "ada@example.test", false, false},
  };
  for (const auto& c : cases) {
    auto state = quietShop();
    state.email = c.email;
    state.passwordEntered = c.password;
    show(state);
    pane.password->grab_focus();
    calls.clear();
    pressKey(window, GDK_KEY_Return);
    runUntil([&] { return !calls.empty(); }, c.sent ? 2s : 500ms);
    if (calls != std::vector<std::string>(c.sent ? 1 : 0, "requestDeviceAccess")) {
      failures.push_back(std::string(c.name) + ": Return asked " + joined(calls));
    }
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  report("return-signs-in", failures);
}

void WindowChecks::consoleKeys() {
  std::vector<std::string> failures;
  GtkUiServices services([this] { return window.gobj(); }, nullptr);
  GtkWidget* content = gtk_label_new("console");
  auto console = services.openWindow(
      {"Halcyra", 400, 300, std::shared_ptr<void>(g_object_ref_sink(content), [](void* o) { g_object_unref(o); })});
  console->present();
  GtkWidget* shown = nullptr;
  if (!runUntil([&] { return (shown = gtk_widget_get_ancestor(content, GTK_TYPE_WINDOW)) && gtk_widget_get_mapped(shown); })) {
    report("console-keys", {"the console window was not shown"});
    return;
  }
  nextFrame(shown);
  pressKey(shown, GDK_KEY_w, true);
  if (!runUntil([&] { return !gtk_widget_get_mapped(shown); }, 2s)) failures.emplace_back("Ctrl+W left it open");
  report("console-keys", failures);
}

void WindowChecks::quitFromARow() {
  std::vector<std::string> failures;
  // The middle shop connected and selected; its row clicked, then Up.
  auto state = connectedShop();
  state.selected = state.rows.at(1).id;
  state.rows.at(1).status = "Connected \u00b7 Sign in to Halcyra";
  state.rows.front().status = "Awaiting approval";
  state.selectedRow = state.rows.at(1);
  show(state);
  calls.clear();
  pressPointer(*view.rowButtons.at(1));
  releasePointer(window);
  pressKey(window, GDK_KEY_Up);
  // The connection drops: the model stops it, busy, and says so in the row.
  state.busy = true;
  state.busyMessage = "Disconnecting\u2026";
  state.rows.at(1).status = "Disconnecting\u2026";
  state.selectedRow = state.rows.at(1);
  show(state);
  nextFrame(window);
  GtkWidget* focus = gtk_window_get_focus(window.gobj());
  if (focus && !gtk_widget_is_ancestor(focus, GTK_WIDGET(window.gobj()))) {
    failures.push_back("the focus is on a " + describe(focus) + " that is no longer in the window");
  }
  pressKey(window, GDK_KEY_q, true);
  if (!runUntil([&] { return quitFinished && *quitFinished; }, 10s)) {
    failures.emplace_back("Ctrl+Q did not quit");
    report("quit-from-a-row", failures);
    window.get_application()->activate_action("quit");
    return;
  }
  // The window goes once the loop is left: what the toolkit said on the way is the
  // test's to read.
  report("quit-from-a-row", failures);
}

}  // namespace tovel::testprogram
