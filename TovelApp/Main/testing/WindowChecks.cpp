/*
 * Drives the real window through prepared states and prints a result line for each check. A check
 * puts a state into the view, acts on it by key, signal or focus, reads back sizes, pixels, focus
 * or clipboard, and hands the failures it gathered to report. What the view asks of the model
 * arrives in the shared list of calls, which is cleared before an action and compared after it.
 * The checks use one window in turn, so a state, size or focus left behind by one is met by the
 * next.
 */
#include "TovelApp/Main/testing/WindowChecks.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "TovelApp/Main/testing/ViewStates.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/Shell/GtkUiServices.h"
#include "TovelApp/ShopView/ShopViewParts.h"
#include "TovelApp/ShopView/testing/FakePresentation.h"

namespace tovel::testprogram {

using namespace std::chrono_literals;

namespace {

using Phase = RemoteSetupPresentation::Phase;
using testsupport::FakePresentation;

}  // namespace

void report(const std::string& name, const std::vector<std::string>& failures) {
  // Two failures read "check about failed: [no icon] [no version]"; without any, the line ends in
  // "ok".
  std::string line = "check " + name + (failures.empty() ? " ok" : " failed:");
  for (const auto& failure : failures) line += " [" + failure + "]";
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed at once, because output to a pipe is held back in a buffer and would be lost if a
  // later check crashed.
  std::fflush(stdout);
}

void WindowChecks::show(const ShopViewState& state) {
  view.refresh(state);
  // The layout follows the refresh only with a frame, so places, sizes and pictures are read after
  // it.
  nextFrame(window);
}

// The caller's state is changed in place and comes back with the chosen shop selected and no
// longer busy, ready for further use.
void WindowChecks::showSelected(ShopViewState& state, const ShopRow& chosen) {
  // What the model publishes: busy while the old shop's work ends, then the selection.
  state.busy = true;
  show(state);
  state.busy = false;
  state.selected = chosen.id;
  state.selectedRow = chosen;
  show(state);
}

// Opens the panel from the button and asks its filter about real files, since a GTK file filter
// matches on a file's queried information and not on a bare name.
void WindowChecks::filePanel() {
  std::vector<std::string> failures;
  // The process number keeps runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("tovel-panel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Capitals must make no difference, and only the end of the name counts: "shop.zqshop.txt" stays
  // hidden although it contains the right ending.
  const std::pair<const char*, bool> files[] = {
      {"shop.zqshop", true}, {"SHOP.ZQSHOP", true}, {"friend.zqinvite", true}, {"Friend.ZqInvite", true},
      {"approval.json", true}, {"APPROVAL.JSON", true}, {"notes.txt", false}, {"shop.zqshop.txt", false},
  };
  for (const auto& [name, shown] : files) std::ofstream(folder / name) << "{}";

  g_signal_emit_by_name(view.addShopButton->gobj(), "clicked");
  GtkWidget* panel = nullptr;
  // The condition also stores the panel it finds, for use below.
  if (!runUntil([&] { return (panel = shownToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; })) {
    failures.emplace_back("no open panel appeared");
  } else {
    if (const auto title = titleOf(panel); title != "Add shop") failures.push_back("titled \"" + title + "\"");
    auto* chooser = GTK_FILE_CHOOSER(panel);
    GListModel* filters = gtk_file_chooser_get_filters(chooser);
    // Exactly one filter: a second one would let the user switch to other files.
    if (g_list_model_get_n_items(filters) != 1) {
      failures.push_back(std::to_string(g_list_model_get_n_items(filters)) + " filters");
    }
    // GTK hands over the list of filters, so it is released here. The current filter below stays
    // the chooser's and is not.
    g_object_unref(filters);
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    if (!current) {
      failures.emplace_back("no current filter");
    } else {
      for (const auto& [name, shown] : files) {
        GFile* file = g_file_new_for_path((folder / name).c_str());
        GFileInfo* info = g_file_query_info(file, "standard::*", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
        // A file whose information cannot be read counts as hidden, so it fails where it should be
        // shown.
        const bool matched = info && gtk_filter_match(GTK_FILTER(current), info);
        if (matched != shown) failures.push_back(std::string(name) + (matched ? " shown" : " hidden"));
        if (info) g_object_unref(info);
        g_object_unref(file);
      }
    }
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
    // The folder is removed only after the panel is gone, and no later check finds this panel
    // still open.
    runUntil([] { return shownToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; });
  }
  std::filesystem::remove_all(folder);
  report("file-panel", failures);
}

// Shows each state at the window's usual size and brings each control into view in turn, to prove
// that it can be seen whole. A control inside a scroller may need scrolling; any other must fit as
// it stands.
void WindowChecks::everyStateFits() {
  std::vector<std::string> failures;
  auto session = std::make_shared<FakePresentation>();
  struct Case {
    std::string name;
    ShopViewState state;
    Phase phase = Phase::idle;
  };
  std::vector<Case> cases = {
      {"sign-in with notice and error", busiestShop()},
      {"sign-in, VPN card with its hint", withVPNCard(busiestShop())},
      {"connected", connectedShop()},
      {"no shops, VPN card", [] {
         ShopViewState s;
         s.runtimeAvailable = true;
         s.runtimeNeedsApproval = true;
         return s;
       }()},
  };
  for (const auto phase : {Phase::idle, Phase::contacting, Phase::connecting, Phase::accountSetup, Phase::submitting,
                           Phase::waitingApproval, Phase::stopped, Phase::failed}) {
    cases.push_back({"remote setup phase " + std::to_string(static_cast<int>(phase)), withRemote(session), phase});
  }
  Gtk::ScrolledWindow* scrollers[] = {view.listScroller, view.detailScroller};
  auto adjustmentOf = [](Gtk::ScrolledWindow& scroller) { return scroller.get_vadjustment(); };
  for (auto& c : cases) {
    view.refresh(c.state);
    // The remote cases share one session, so the failure of one phase is cleared again for a phase
    // without one.
    session->failure = c.phase == Phase::failed || c.phase == Phase::accountSetup
                           ? std::optional<std::string>("The shop's coordination service could not be reached.")
                           : std::nullopt;
    session->move(c.phase);
    // Otherwise a case would begin where the one before had scrolled to.
    for (auto* scroller : scrollers) adjustmentOf(*scroller)->set_value(0);
    if (!nextFrame(window)) failures.push_back(c.name + ": no frame");
    // Content that needs more room would push the window beyond its size, which shows here even if
    // the controls themselves fit.
    if (window.get_width() != 820 || window.get_height() != 600) {
      failures.push_back(c.name + ": window " + std::to_string(window.get_width()) + "x" +
                         std::to_string(window.get_height()));
    }
    const graphene_rect_t whole = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(window.get_width()),
                                                     static_cast<float>(window.get_height()));
    for (auto* control : find(view, [](Gtk::Widget& w) { return isControl(w); })) {
      if (!control->get_mapped()) continue;
      Gtk::ScrolledWindow* scroller = nullptr;
      for (auto* candidate : scrollers) {
        if (control->is_ancestor(*candidate)) scroller = candidate;
      }
      std::optional<graphene_rect_t> visible;
      if (scroller) {
        visible = bounds(*scroller, window);
        // The viewport's child: the content itself, not the scrolled window onto it.
        const auto inContent = bounds(*control, *scroller->get_child()->get_first_child());
        if (!inContent) continue;
        const auto adjustment = adjustmentOf(*scroller);
        // Aims four pixels above the control, kept within what can be scrolled. In content 900
        // high with 400 in view, a control at 700 asks for 696 and gets 500, which puts it 200
        // below the top.
        const double top = inContent->origin.y - 4;
        adjustment->set_value(std::clamp(top, adjustment->get_lower(),
                                         adjustment->get_upper() - adjustment->get_page_size()));
        nextFrame(window);
      }
      // Measured after the scrolling, since that has moved the control.
      const auto at = bounds(*control, window);
      if (!at || at->size.width < 1 || at->size.height < 1) {
        failures.push_back(c.name + ": " + describe(*control) + " has no place");
      } else if (!inside(*at, whole) || (visible && !inside(*at, *visible))) {
        failures.push_back(c.name + ": " + describe(*control) + " out of sight at " + text(*at) + " in " +
                           (visible ? text(*visible) : "-"));
      }
    }
  }
  for (auto* scroller : scrollers) adjustmentOf(*scroller)->set_value(0);
  report("every-state-fits", failures);
}

void WindowChecks::sheetHoldsTheKeyboard() {
  std::vector<std::string> failures;
  auto state = quietShop();
  // The focus starts outside the sheet, so opening the sheet has to move it.
  view.addShopButton->grab_focus();
  state.showSetup = true;
  state.pendingFingerprint = std::string(64, 'a');
  show(state);
  auto& sheet = *view.confirmSheet();
  if (!focusInside(window, *sheet.entry)) failures.emplace_back("the fingerprint field has no focus when it opens");
  // Backward goes on from where forward ended. A focus that gets out ends its own direction only,
  // so one run can report both.
  for (const bool backward : {false, true}) {
    for (int press = 0; press < 12; ++press) {
      pressTab(window, backward);
      if (!focusInside(window, *sheet.root)) {
        GtkWidget* focus = gtk_window_get_focus(window.gobj());
        failures.push_back(std::string(backward ? "Shift+Tab" : "Tab") + " " + std::to_string(press + 1) +
                           " went to " + (focus ? describe(focus) : std::string("nothing")));
        break;
      }
    }
  }
  state.showSetup = false;
  show(state);
  bool reached = false;
  // Once closed, the sheet must no longer hold the keyboard. The limit of 40 ends the search if
  // the button is out of reach.
  for (int press = 0; press < 40 && !reached; ++press) {
    pressTab(window);
    reached = focusInside(window, *view.addShopButton);
  }
  if (!reached) failures.emplace_back("Tab does not reach Add shop once the sheet is gone");
  report("sheet-holds-the-keyboard", failures);
}

void WindowChecks::focusRing() {
  std::vector<std::string> failures;
  auto state = connectedShop();
  state.notice.reset();
  view.refresh(state);
  // GTK draws the ring only while the window's focus is marked visible, as use of the keyboard
  // marks it. Here the focus is given by code.
  gtk_window_set_focus_visible(window.gobj(), TRUE);
  for (Gtk::Button* button : {view.copyReportButton, view.detailPane()->connection.connectionButton}) {
    std::string why;
    if (!ringDrawn(GTK_WIDGET(button->gobj()), window, view, why)) failures.push_back(describe(*button) + ": " + why);
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  report("focus-ring", failures);
}

void WindowChecks::approvalPrompt() {
  std::vector<std::string> failures;
  auto& card = view.detailPane()->vpnCard;
  for (const bool busy : {true, false}) {
    auto state = withVPNCard(busiestShop());
    // withVPNCard sets both fields for the busy case, so they are overwritten for each turn.
    state.busy = busy;
    state.preparingRuntime = busy;
    view.refresh(state);
    if (!card.openSettingsButton->get_visible()) failures.emplace_back("the prompt button is not shown");
    // Sensitive must be the opposite of busy, so equality is the fault in both turns: sensitive
    // while busy, or insensitive while idle.
    if (card.openSettingsButton->is_sensitive() == busy) {
      failures.push_back(std::string(busy ? "sensitive while busy" : "insensitive while idle"));
    }
  }
  report("approval-prompt", failures);
}

void WindowChecks::forgetFromRemoteSetup() {
  std::vector<std::string> failures;
  auto session = std::make_shared<FakePresentation>();
  // "Offered" means that the button is on the screen and "usable" that it can be pressed; a failed
  // setup while busy shows it but does not let it act.
  struct Case {
    Phase phase;
    bool busy;
    bool offered;
    bool usable;
  };
  const Case cases[] = {
      {Phase::failed, false, true, true},        {Phase::stopped, false, true, true},
      {Phase::failed, true, true, false},        {Phase::contacting, false, false, false},
      {Phase::accountSetup, false, false, false}, {Phase::waitingApproval, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string name = "phase " + std::to_string(static_cast<int>(c.phase)) + (c.busy ? " busy" : "");
    auto state = withRemote(session);
    state.busy = c.busy;
    view.refresh(state);
    session->move(c.phase);
    nextFrame(window);
    // Fetched anew for each case, after the refresh, and tested for null before use.
    auto* remote = view.detailPane()->remote.get();
    if (!remote) {
      failures.push_back(name + ": no remote setup view");
      continue;
    }
    auto& button = *remote->forgetButton;
    if (button.get_mapped() != c.offered) failures.push_back(name + (c.offered ? ": not offered" : ": offered"));
    if (!c.offered) continue;
    if (shownLabel(GTK_WIDGET(button.gobj())) != "Forget this shop") failures.push_back(name + ": titled " + shownLabel(GTK_WIDGET(button.gobj())));
    if (button.is_sensitive() != c.usable) failures.push_back(name + (c.usable ? ": insensitive" : ": sensitive"));
    calls.clear();
    if (button.is_sensitive()) g_signal_emit_by_name(button.gobj(), "clicked");
    // The count makes the expected list: one "forgetShop" when usable, an empty list when not. Two
    // calls for one click fail as well.
    if (calls != std::vector<std::string>(c.usable ? 1 : 0, "forgetShop")) failures.push_back(name + ": not asked");
  }
  report("forget-from-remote-setup", failures);
}

void WindowChecks::toolkitColours() {
  std::vector<std::string> failures;
  auto state = quietShop();
  show(state);
  // Leaves out two pixels on each side, so that the border does not count: a field of 200 by 34 at
  // 10, 20 is measured as 196 by 30 from 12, 22. The result -1 means not measured.
  auto measure = [](GtkWidget* widget, GtkWidget* in) {
    const auto shot = picture(in);
    const auto at = bounds(widget, in);
    if (!shot || !at) return -1.0;
    return shot->luminance(static_cast<int>(at->origin.x) + 2, static_cast<int>(at->origin.y) + 2,
                           static_cast<int>(at->size.width) - 4, static_cast<int>(at->size.height) - 4);
  };
  const double entry = measure(GTK_WIDGET(view.detailPane()->email->gobj()), GTK_WIDGET(view.gobj()));
  Gtk::Widget* bar = nullptr;
  for (auto* found : find(window, [](Gtk::Widget& w) { return GTK_IS_POPOVER_MENU_BAR(w.gobj()); })) bar = found;
  const double menubar = bar ? measure(bar->gobj(), GTK_WIDGET(window.gobj())) : -1;

  showAlert(window.gobj(), {"A question", "Its explanation.", {"OK"}}, nullptr);
  GtkWidget* alert = nullptr;
  double alertLuminance = -1;
  if (runUntil([&] { return (alert = shownToplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; })) {
    nextFrame(alert);
    alertLuminance = measure(alert, alert);
    // The alert is closed here, without an answer, so that it does not stand in front of the later
    // checks.
    gtk_window_destroy(GTK_WINDOW(alert));
  } else {
    failures.emplace_back("no alert appeared");
  }
  char line[128];
  // The numbers are printed for whoever reads the output and not judged here. The check fails when
  // no alert appears, or when the field or the menu bar could not be measured.
  std::snprintf(line, sizeof line, "colours entry=%.0f menubar=%.0f alert=%.0f", entry, menubar, alertLuminance);
  std::fputs((std::string(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (entry < 0 || menubar < 0) failures.emplace_back("not measured");
  report("toolkit-colours", failures);
}

void WindowChecks::shopRowFocus() {
  std::vector<std::string> failures;
  auto state = quietShop();
  show(state);
  std::string why;
  // The second row is used because the first is the selected one. Space below relies on the focus
  // this leaves on the row.
  if (!ringDrawn(GTK_WIDGET(view.rowButtons.at(1)->gobj()), window, view, why)) failures.push_back("ring: " + why);

  calls.clear();
  if (!pressKey(window, GDK_KEY_space)) failures.emplace_back("no key could be pressed");
  const auto chosen = state.rows.at(1);
  if (calls != std::vector<std::string>{"selectShop " + chosen.id.lowerText()}) {
    failures.emplace_back("Space did not select the focused row's shop");
  }
  // The focus has to last through both refreshes, the busy one and the one with the new selection.
  showSelected(state, chosen);
  if (!focusOn(window, *view.rowButtons.at(1))) failures.push_back("the focus went to " + focusName(window));
  gtk_window_set_focus(window.gobj(), nullptr);
  report("shop-row-focus", failures);
}

void WindowChecks::sheetKeys() {
  std::vector<std::string> failures;
  auto state = quietShop();
  show(state);
  view.addShopButton->grab_focus();
  state.showSetup = true;
  state.pendingFingerprint = std::string(64, 'a');
  show(state);
  auto& sheet = *view.confirmSheet();
  calls.clear();
  pressKey(window, GDK_KEY_Return);
  // Waits for something that must not happen, so a good run spends the whole second here. A
  // shorter wait could miss a call that comes late.
  runUntil([&] { return !calls.empty(); }, std::chrono::seconds(1));
  if (!calls.empty()) failures.emplace_back("Return with nothing typed did something");
  // The text comes in through the state and is not typed. The field must keep the focus through
  // that refresh, because the next Return goes to it.
  state.fingerprint = "aa";
  show(state);
  if (!focusInside(window, *sheet.entry)) failures.push_back("the field lost the focus to " + focusName(window));
  pressKey(window, GDK_KEY_Return);
  // A button pressed by key shows itself pressed a moment before it is clicked.
  runUntil([&] { return !calls.empty(); }, std::chrono::seconds(2));
  if (calls != std::vector<std::string>{"saveShop"}) {
    std::string seen;
    for (const auto& call : calls) seen += " " + call;
    failures.push_back("Return in the field did not save, but asked:" + seen + ", save " +
                       (sheet.saveButton->is_sensitive() ? "enabled" : "disabled"));
  }
  calls.clear();
  pressKey(window, GDK_KEY_Escape);
  if (calls != std::vector<std::string>{"cancelSetup"}) failures.emplace_back("Escape did not cancel");
  // The calls are only recorded and change nothing in the view, so the sheet stays open through
  // save and cancel until this state closes it.
  state.showSetup = false;
  state.fingerprint.clear();
  show(state);
  // Add shop had the focus before the sheet opened and must get it back.
  if (!focusOn(window, *view.addShopButton)) failures.push_back("after the sheet the focus is on " + focusName(window));
  calls.clear();
  pressKey(window, GDK_KEY_Escape);
  if (!calls.empty()) failures.emplace_back("Escape without the sheet did something");
  gtk_window_set_focus(window.gobj(), nullptr);
  report("sheet-keys", failures);
}

void WindowChecks::linesCopied() {
  std::vector<std::string> failures;
  auto state = busiestShop();
  show(state);
  const std::pair<Gtk::Label*, std::string> lines[] = {{view.errorLine, *state.error},
                                                       {view.noticeLine, *state.notice}};
  for (const auto& [line, text] : lines) {
    // A known text first, so that a copy that did nothing is noticed and does not pass on what was
    // there before.
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "before");
    line->grab_focus();
    // An end of -1 means the end of the text.
    gtk_label_select_region(line->gobj(), 0, -1);
    pressKey(window, GDK_KEY_c, true);
    const auto copied = clipboardText();
    if (copied != text) failures.push_back("copied \"" + copied.value_or("-") + "\" of \"" + text + "\"");
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  report("lines-copied", failures);
}

void WindowChecks::about() {
  std::vector<std::string> failures;
  show(quietShop());
  // Chosen from the menu, which F10 opens, while Add shop had the focus.
  view.addShopButton->grab_focus();
  pressKey(window, GDK_KEY_F10);
  nextFrame(window);
  // Its item chosen: the menu closes, then About opens.
  for (GtkWidget* menu : mappedDescendants(GTK_WIDGET(window.gobj()), GTK_TYPE_POPOVER)) gtk_popover_popdown(GTK_POPOVER(menu));
  window.get_application()->activate_action("about");
  GtkWidget* shown = nullptr;
  if (!runUntil([&] { return (shown = shownToplevel(GTK_TYPE_ABOUT_DIALOG)) != nullptr; })) {
    report("about", {"no About window"});
    return;
  }
  nextFrame(shown);
  auto* about = GTK_ABOUT_DIALOG(shown);
  auto text = [](const char* value) { return std::string(value ? value : ""); };
  if (text(gtk_about_dialog_get_logo_icon_name(about)).empty()) failures.emplace_back("no icon");
  if (text(gtk_about_dialog_get_comments(about)) != "Your shops. One private connection at a time.") {
    failures.push_back("description \"" + text(gtk_about_dialog_get_comments(about)) + "\"");
  }
  if (text(gtk_about_dialog_get_version(about)).empty()) failures.emplace_back("no version");
  // Either is enough: a licence type that GTK knows, or a text of its own.
  if (gtk_about_dialog_get_license_type(about) == GTK_LICENSE_UNKNOWN &&
      text(gtk_about_dialog_get_license(about)).empty()) {
    failures.emplace_back("no licence");
  }
  for (GtkWidget* label : mappedDescendants(shown, GTK_TYPE_LABEL)) {
    int start = 0;
    int end = 0;
    // True only when some text is selected. A selectable label that receives the focus as the
    // window opens would select its whole text.
    if (gtk_label_get_selection_bounds(GTK_LABEL(label), &start, &end)) {
      failures.push_back("\"" + text(gtk_label_get_text(GTK_LABEL(label))) + "\" is selected");
    }
  }
  // Escape closes it, and the focus is back where it was.
  pressKey(shown, GDK_KEY_Escape);
  if (!runUntil([] { return shownToplevel(GTK_TYPE_ABOUT_DIALOG) == nullptr; }, 2s)) {
    failures.emplace_back("Escape left About open");
    // Closed by force, so that the checks after this one do not meet it.
    gtk_window_destroy(GTK_WINDOW(shown));
    runUntil([] { return shownToplevel(GTK_TYPE_ABOUT_DIALOG) == nullptr; });
  }
  // The toolkit hands the focus on as the window becomes active again.
  if (!runUntil([&] { return focusOn(window, *view.addShopButton); }, 1s)) {
    failures.push_back("after About the focus is on " + focusName(window));
  }
  gtk_window_set_focus(window.gobj(), nullptr);
  report("about", failures);
}

void WindowChecks::listInSight() {
  std::vector<std::string> failures;
  // At its least height the window shows only part of a connected shop's detail.
  window.set_default_size(820, 500);
  // The new size arrives only after a while, and what follows depends on it: at the full height
  // there might be nothing to scroll.
  if (!runUntil([&] { return window.get_height() < 600; })) failures.emplace_back("the window kept its height");
  auto state = connectedShop();
  show(state);
  GtkWidget* detailScroller = scrollerOf(*view.detailPanel);
  GtkWidget* listScroller = scrollerOf(*view.sidebarContent);
  if (!detailScroller) {
    report("list-in-sight", {"the detail pane does not scroll"});
    return;
  }
  if (listScroller == detailScroller) failures.emplace_back("the list scrolls with the detail pane");
  if (!listScroller) failures.emplace_back("the list has no scroller of its own");
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(detailScroller));
  auto scrolledTo = [&] { return gtk_adjustment_get_value(adjustment); };
  // The furthest the pane can go: content of 700 with 460 in view leaves 240.
  const double most = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
  // With less than this, a pane that jumped back could hardly be told from one that stayed.
  if (most < 40) {
    failures.push_back("nothing to scroll: " + std::to_string(most));
  } else {
    const auto listBefore = bounds(*view.sidebar, window);
    gtk_adjustment_set_value(adjustment, most);
    nextFrame(window);
    const auto listAfter = bounds(*view.sidebar, window);
    // The pane is now at its end, and the list must not have moved at all.
    if (!listBefore || !listAfter || listBefore->origin.y != listAfter->origin.y) {
      failures.emplace_back("the list moved as the pane scrolled");
    }
    // A disconnect by pointer: the button takes the focus, then the model works and
    // the shop is no longer connected.
    auto& button = *view.detailPane()->connection.connectionButton;
    // Read before the button takes the focus, so a scroll caused by the focus itself is a failure
    // too.
    const double before = scrolledTo();
    button.grab_focus();
    calls.clear();
    g_signal_emit_by_name(button.gobj(), "clicked");
    if (calls != std::vector<std::string>{"disconnect"}) failures.emplace_back("the button did not disconnect");
    state.busy = true;
    view.refresh(state);
    nextFrame(window);
    state = connectedShop();
    state.hasActiveWork = false;
    state.observationFresh = false;
    state.connectionStatus = "Not connected";
    state.canStartConnection = true;
    state.notice = "Disconnected.";
    view.refresh(state);
    nextFrame(window);
    const double limit = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    // The new content may be shorter, and the pane cannot stay beyond its end: from 240 with a new
    // limit of 200, 200 is right. One pixel is allowed for rounding.
    if (std::abs(scrolledTo() - std::min(before, limit)) > 1) {
      failures.push_back("the pane went from " + std::to_string(before) + " to " + std::to_string(scrolledTo()));
    }
  }
  gtk_adjustment_set_value(adjustment, 0);
  gtk_window_set_focus(window.gobj(), nullptr);
  window.set_default_size(820, 600);
  // The later checks count on the usual height, so this waits until the window has it again.
  runUntil([&] { return window.get_height() == 600; });
  report("list-in-sight", failures);
}

void WindowChecks::textScale() {
  std::vector<std::string> failures;
  show(quietShop());
  auto& pane = *view.detailPane();
  Gtk::Label* title = nullptr;
  for (auto* found : find(view, [](Gtk::Widget& w) {
         return GTK_IS_LABEL(w.gobj()) && std::string(gtk_label_get_text(GTK_LABEL(w.gobj()))) == "Halcyra Tovel";
       })) {
    title = static_cast<Gtk::Label*>(found);
  }
  // The desktop's own small text, beside the window's.
  auto* toolkitCaption = Gtk::make_managed<Gtk::Label>("Device keys");
  toolkitCaption->add_css_class("caption");
  // Only a widget in the window takes on its style and scale. It is removed again at the end.
  view.windowBody->append(*toolkitCaption);
  auto* button = pane.connection.connectionButton->get_child();
  const std::pair<const char*, Gtk::Widget*> styles[] = {
      {"title", title},           {"body", pane.signInLead},        {"subheadline", pane.status},
      {"caption", pane.deviceKeyHeading}, {"mono", pane.deviceKey}, {"button", button},
      {"toolkit-caption", toolkitCaption}};
  GtkSettings* settings = gtk_settings_get_for_display(window.get_display()->gobj());
  int given = 0;
  // Kept so that the user's own setting can be put back after the two measurements.
  g_object_get(settings, "gtk-xft-dpi", &given, nullptr);
  std::map<int, std::map<std::string, int>> heights;
  // The list's column widens with its text, so that short names do not wrap.
  std::map<int, int> columnWidths;
  for (const int dpi : {96, 144}) {
    // GTK holds this setting in 1024ths of a dot per inch: 96 becomes 98304, 144 becomes 147456.
    g_object_set(settings, "gtk-xft-dpi", dpi * 1024, nullptr);
    nextFrame(window);
    int narrowest = 0;
    int widest = 0;
    int unused = 0;
    view.sidebarContent->measure(Gtk::Orientation::HORIZONTAL, -1, narrowest, widest, unused, unused);
    // The least width is kept, the one below which the list's content cannot go.
    columnWidths[dpi] = narrowest;
    std::string line = "text-scale dpi=" + std::to_string(dpi) + " list-column=" + std::to_string(narrowest);
    for (const auto& [name, widget] : styles) {
      int least = 0;
      int natural = 0;
      int baseline = 0;
      // On one line: the height of the text itself, not of its wrapping.
      if (widget) widget->measure(Gtk::Orientation::VERTICAL, 4000, least, natural, baseline, baseline);
      heights[dpi][name] = natural;
      line += std::string(" ") + name + "=" + std::to_string(natural);
    }
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (heights[dpi]["caption"] < heights[dpi]["toolkit-caption"]) {
      failures.push_back("captions at " + std::to_string(dpi) + " dpi are smaller than the desktop's small text");
    }
  }
  for (const auto& [name, widget] : styles) {
    // A style whose widget was not found or not shown measures nothing, and 0 grows by
    // nothing without failing the rule below.
    if (!widget || heights[96][name] <= 0) {
      failures.push_back(std::string(name) + ": nothing measured");
      continue;
    }
    // Half again as large, less the rounding of a line to whole pixels.
    if (heights[144][name] * 10 < heights[96][name] * 14) {
      failures.push_back(std::string(name) + " " + std::to_string(heights[96][name]) + " -> " +
                         std::to_string(heights[144][name]));
    }
  }
  // The same rule for the column: 200 wide must become at least 280.
  if (columnWidths[144] * 10 < columnWidths[96] * 14) {
    failures.push_back("the list's column " + std::to_string(columnWidths[96]) + " -> " +
                       std::to_string(columnWidths[144]));
  }
  // The setting holds for the whole display, so leaving it would enlarge the window for what comes
  // after.
  g_object_set(settings, "gtk-xft-dpi", given, nullptr);
  view.windowBody->remove(*toolkitCaption);
  nextFrame(window);
  report("text-scale", failures);
}

}  // namespace tovel::testprogram
