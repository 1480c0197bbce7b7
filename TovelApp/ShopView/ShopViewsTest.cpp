// The window's views on a display of their own, bound to a preview model on fakes.
// States come in as whole view states; actions go out by clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtkmm/init.h>

#include "TovelApp/ShopView/FoundationView.h"
#include "TovelApp/ShopView/ShopViewState.h"
#include "TovelApp/ShopView/testing/ConnectionBench.h"
#include "TovelApp/ShopView/testing/FakePresentation.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"

namespace tovel {
namespace {

using testsupport::ModelHarness;
using Phase = RemoteSetupPresentation::Phase;
using testsupport::FakePresentation;

// Opens the display once, before the first test runs. gtk_init_check reports failure where
// gtk_init would end the process, and the ASSERT then leaves SetUp before the settings of a
// missing display are touched.
class DisplayWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check()) << "GTK could not open the display";
    // gtk_init_check starts only the C library. This registers gtkmm's wrapper types, which calls
    // such as get_child and get_parent need to hand back C++ objects.
    Gtk::init_gtkmm_internals();
    // Pictures come out the same on every host: one theme, one renderer.
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", "gtk-font-name", "DejaVu Sans 10",
                 nullptr);
  }
};
// Registered while the program's globals are built, and owned by googletest from then on, so it
// must not be deleted here. GTK is not started yet at that moment: no global of this file may
// create a widget.
[[maybe_unused]] auto* const world = ::testing::AddGlobalTestEnvironment(new DisplayWorld);

// A click as the desktop delivers it: none reaches an insensitive button (or one in an
// insensitive container). GTK 4.8's gtk_widget_activate does not refuse insensitive
// buttons and clicks only realized ones, after a delay, so it cannot stand in here.
bool activate(Gtk::Button& button) {
  // is_sensitive counts the ancestors too, while the get_sensitive used in many tests reads only
  // the button's own flag. Visibility is not looked at, so a hidden but sensitive button still
  // takes the click.
  if (!button.is_sensitive()) return false;
  g_signal_emit_by_name(button.gobj(), "clicked");
  return true;
}
// Only the widget's own flag: true even inside a hidden container. Where a hidden parent matters,
// tests use reallyShown.
bool shown(const Gtk::Widget& widget) { return widget.get_visible(); }
// Shown, and so are all its ancestors up to the view.
bool reallyShown(const Gtk::Widget& widget) {
  for (const Gtk::Widget* at = &widget; at; at = at->get_parent()) {
    if (!at->get_visible()) return false;
  }
  return true;
}
std::string text(const Gtk::Label& label) { return label.get_text(); }
// As the button shows it and a screen reader names it, without the mark of its Alt letter.
std::string text(const Gtk::Button& button) {
  // An Alt letter is marked by an underscore, so for example "_Connect" from get_label would not
  // equal "Connect"; the child label's get_text leaves the mark out. get_label serves a button
  // whose child is no plain label.
  const auto* label = dynamic_cast<const Gtk::Label*>(button.get_child());
  return label ? std::string(label->get_text()) : std::string(button.get_label());
}

// Records the views' actions in call order, with the argument appended after a space where there
// is one. The callbacks capture this, so the object has to stay in place and outlive the view that
// holds them.
struct Calls {
  std::vector<std::string> made;
  ShopViewActions actions() {
    ShopViewActions a;
    auto record = [this](const char* name) { return [this, name] { made.emplace_back(name); }; };
    a.copyConnectionReport = record("copyConnectionReport");
    a.chooseSetupFile = record("chooseSetupFile");
    a.selectShop = [this](const halcyra::Uuid& id) { made.push_back("selectShop " + id.lowerText()); };
    a.saveShop = record("saveShop");
    a.cancelSetup = record("cancelSetup");
    a.requestDeviceAccess = record("requestDeviceAccess");
    a.importSignedApproval = record("importSignedApproval");
    a.forgetShop = record("forgetShop");
    a.startConnection = record("startConnection");
    a.disconnect = record("disconnect");
    a.openShopConsole = record("openShopConsole");
    a.openSystemSettings = record("openSystemSettings");
    a.setUpVPN = record("setUpVPN");
    a.cancelVPNSetup = record("cancelVPNSetup");
    a.setEmail = [this](std::string t) { made.push_back("setEmail " + t); };
    a.setPassword = [this](std::string_view t) { made.push_back("setPassword " + std::string(t)); };
    a.setFingerprint = [this](std::string t) { made.push_back("setFingerprint " + t); };
    return a;
  }
};

const halcyra::Uuid northID = halcyra::Uuid::random();
const halcyra::Uuid southID = halcyra::Uuid::random();

// A paired, approved shop, selected, ready to connect.
ShopViewState approvedShop() {
  // The base that cases alter. Fields not set here keep their defaults: not busy, no active work,
  // no remote setup, and canRequestAccess false, so a test that wants the sign-in form has to set
  // that itself.
  ShopViewState state;
  state.rows = {{northID, "North Shop", "Approved \u00b7 Not connected"}, {southID, "South Shop", "Awaiting approval"}};
  state.selected = northID;
  // A copy of the first row. It does not follow a later change of selected, so a case that clears
  // the selection resets both.
  state.selectedRow = state.rows.front();
  state.site = ShopViewState::Site{"https://north.example.test", DeviceAuthorization::approved};
  state.deviceKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  state.startupReady = true;
  state.connectionStatus = "Not connected";
  state.canStartConnection = true;
  state.runtimeAvailable = true;
  return state;
}

// The order of the members matters: the model comes from the harness, and view, declared last, is
// destroyed first, while the recorder and the model still exist. The constructor body runs after
// the members' initialisers, so both are ready when the view is built.
class ViewTest : public ::testing::Test {
 protected:
  ViewTest() {
    FoundationView::Options options;
    options.actions = calls.actions();
    options.scheme = ColorScheme::light;
    view = std::make_unique<FoundationView>(true, model, std::move(options));
  }

  ModelHarness harness;
  std::shared_ptr<ShopAppModel> model = harness.startPreview();
  Calls calls;
  std::unique_ptr<FoundationView> view;
  DetailPane& pane() { return *view->detailPane(); }
};

TEST_F(ViewTest, RootViewShowsListLinesAndHeaderButtonsByState) {
  struct Case {
    const char* name;
    std::function<void(ShopViewState&)> change;
    bool hint;
    std::size_t rows;
    bool rowsEnabled, addEnabled, copyEnabled, busyLine, errorLine, noticeLine;
  };
  // Busy blocks the rows and adding but leaves the report button. Copying the report blocks only
  // that button, and active work blocks only adding. With no shops rowsEnabled has nothing to
  // test, as the loop over the rows is empty.
  const std::vector<Case> cases = {
      {"shops, idle", [](ShopViewState&) {}, false, 2, true, true, true, false, false, false},
      {"no shops", [](ShopViewState& s) { s = ShopViewState{}; }, true, 0, true, true, true, false, false, false},
      {"busy", [](ShopViewState& s) { s.busy = true; s.busyMessage = "Checking the VPN component\u2026"; },
       false, 2, false, false, true, true, false, false},
      {"copying the report", [](ShopViewState& s) { s.copyingReport = true; }, false, 2, true, true, false, false,
       false, false},
      {"active work", [](ShopViewState& s) { s.hasActiveWork = true; }, false, 2, true, false, true, false, false,
       false},
      {"error and notice", [](ShopViewState& s) { s.error = "The shop refused."; s.notice = "Copied."; }, false, 2,
       true, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is fresh for each case, but the view is as the last case left it, so a line that
    // failed to hide again would show up here.
    auto state = approvedShop();
    c.change(state);
    view->refresh(state);
    EXPECT_EQ(shown(*view->emptyHint), c.hint);
    ASSERT_EQ(view->rowButtons.size(), c.rows);
    for (auto* row : view->rowButtons) EXPECT_EQ(row->get_sensitive(), c.rowsEnabled);
    EXPECT_EQ(view->addShopButton->get_sensitive(), c.addEnabled);
    EXPECT_EQ(view->copyReportButton->get_sensitive(), c.copyEnabled);
    EXPECT_EQ(shown(*view->busyLine), c.busyLine);
    if (c.busyLine) {
      EXPECT_EQ(text(*view->busyText), state.busyMessage);
    }
    EXPECT_EQ(shown(*view->errorLine), c.errorLine);
    EXPECT_EQ(shown(*view->noticeLine), c.noticeLine);
  }
  // The error line comes first and is named for assistive technology.
  EXPECT_EQ(view->errorLine->get_next_sibling(), view->noticeLine);
  // Still the text of the last case, so "error and notice" has to stay at the end of the table.
  EXPECT_EQ(text(*view->errorLine), "The shop refused.");
}

TEST_F(ViewTest, HeaderAndRowButtonsCallTheirActionsOnlyWhileEnabled) {
  auto state = approvedShop();
  view->refresh(state);
  EXPECT_TRUE(activate(*view->copyReportButton));
  EXPECT_TRUE(activate(*view->addShopButton));
  EXPECT_TRUE(activate(*view->rowButtons[1]));
  EXPECT_EQ(calls.made, (std::vector<std::string>{"copyConnectionReport", "chooseSetupFile",
                                                  "selectShop " + southID.lowerText()}));
  calls.made.clear();
  // It takes both flags to block the three buttons: busy alone leaves the report button enabled,
  // copyingReport alone leaves the rows and adding enabled.
  state.busy = true;
  state.copyingReport = true;
  view->refresh(state);
  EXPECT_FALSE(activate(*view->copyReportButton));
  EXPECT_FALSE(activate(*view->addShopButton));
  EXPECT_FALSE(activate(*view->rowButtons[0]));
  EXPECT_TRUE(calls.made.empty());
}

TEST_F(ViewTest, OnlyTheSelectedRowCarriesTheCheckMarkAndTint) {
  struct Case {
    const char* name;
    std::optional<halcyra::Uuid> selected;
    std::vector<bool> marked;
  };
  // The mark follows the id and not a position. Going from the first row to the second and then to
  // none also tests that an earlier mark is taken away.
  const std::vector<Case> cases = {
      {"first selected", northID, {true, false}},
      {"second selected", southID, {false, true}},
      {"no selection", std::nullopt, {false, false}},
      {"a selection that names no row", halcyra::Uuid::random(), {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = approvedShop();
    state.selected = c.selected;
    view->refresh(state);
    ASSERT_EQ(view->rowViews.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(shown(*view->rowViews[i].checkmark), c.marked[i]) << i;
      EXPECT_EQ(view->rowViews[i].content->has_css_class("tovel-selected"), c.marked[i]) << i;
    }
    EXPECT_EQ(text(*view->rowViews[1].name), "South Shop");
    EXPECT_EQ(text(*view->rowViews[1].status), "Awaiting approval");
  }
}

TEST_F(ViewTest, DetailPaneShowsWhatTheSelectedShopCalls) {
  struct Case {
    const char* name;
    std::function<void(ShopViewState&)> change;
    bool empty;
    std::string emptyTitle;
    bool origin, key, signIn;
    std::string lead, requestTitle;
    bool pending, revoked;
  };
  const std::string refreshLead = "Sign in to this shop to refresh your device approval.";
  const std::string requestLead = "Sign in to this shop and request access for this computer.";
  // The origin and the refresh wording need a paired site; without one the lead and the button
  // speak of a request. The key needs deviceKey, the form needs canRequestAccess. An approved shop
  // may still refresh, so its form shows while neither the pending nor the revoked text does.
  const std::vector<Case> cases = {
      {"no shops", [](ShopViewState& s) { s = ShopViewState{}; }, true, "Get started", false, false, false, "", "",
       false, false},
      {"shops, none selected", [](ShopViewState& s) { s.selected.reset(); s.selectedRow.reset(); }, true,
       "Choose a shop", false, false, false, "", "", false, false},
      {"registered, not paired",
       [](ShopViewState& s) { s.site.reset(); s.canRequestAccess = true; }, false, "", false, true, true,
       requestLead, "Request device access", false, false},
      {"paired, awaiting approval",
       [](ShopViewState& s) { s.site->authorization = DeviceAuthorization::pendingApproval; s.canRequestAccess = true; },
       false, "", true, true, true, refreshLead, "Refresh approval", true, false},
      {"revoked", [](ShopViewState& s) { s.site->authorization = DeviceAuthorization::revoked; }, false, "", true,
       true, false, "", "", false, true},
      {"approved", [](ShopViewState& s) { s.canRequestAccess = true; }, false, "", true, true, true, refreshLead,
       "Refresh approval", false, false},
      {"no device key", [](ShopViewState& s) { s.deviceKey.reset(); }, false, "", true, false, false, "", "", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = approvedShop();
    c.change(state);
    view->refresh(state);
    EXPECT_EQ(reallyShown(*pane().emptyState), c.empty);
    EXPECT_EQ(reallyShown(*pane().detail), !c.empty);
    if (c.empty) {
      EXPECT_EQ(text(*pane().emptyTitle.text), c.emptyTitle);
      continue;
    }
    EXPECT_EQ(text(*pane().name.text), "North Shop");
    EXPECT_EQ(reallyShown(*pane().origin), c.origin);
    if (c.origin) {
      EXPECT_EQ(text(*pane().origin), "https://north.example.test");
    }
    EXPECT_EQ(reallyShown(*pane().deviceKey), c.key);
    EXPECT_EQ(reallyShown(*pane().deviceKeyHeading), c.key);
    EXPECT_EQ(reallyShown(*pane().signIn), c.signIn);
    if (c.signIn) {
      EXPECT_EQ(text(*pane().signInLead), c.lead);
      EXPECT_EQ(text(*pane().requestButton), c.requestTitle);
    }
    EXPECT_EQ(reallyShown(*pane().pendingText), c.pending);
    EXPECT_EQ(reallyShown(*pane().revokedText), c.revoked);
  }
}

TEST_F(ViewTest, DetailButtonsAreEnabledByTheirRules) {
  struct Case {
    const char* name;
    bool busy, activeWork, startupReady;
    std::string email, password;
    bool request, importing, forgetting;
  };
  // Request needs both texts and a model that is not busy, yet stays enabled during active work.
  // Import is stopped by busy or active work and ignores the fields. Forget is stopped by busy or
  // an unready start, but not by active work.
  const std::vector<Case> cases = {
      {"filled, idle", false, false, true, "ada@example.test", "secret", true, true, true},
      {"spaces count as filled", false, false, true, " ", " ", true, true, true},
      {"no email", false, false, true, "", "secret", false, true, true},
      {"no password", false, false, true, "ada@example.test", "", false, true, true},
      {"busy", true, false, true, "ada@example.test", "secret", false, false, false},
      {"active work", false, true, true, "ada@example.test", "secret", true, false, true},
      {"component not checked", false, false, false, "ada@example.test", "secret", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = approvedShop();
    state.canRequestAccess = true;
    state.busy = c.busy;
    state.hasActiveWork = c.activeWork;
    state.startupReady = c.startupReady;
    state.email = c.email;
    // The state carries no password, only whether one was entered, so the text of the case is
    // never written into the field.
    state.passwordEntered = !c.password.empty();
    view->refresh(state);
    EXPECT_EQ(pane().requestButton->get_sensitive(), c.request);
    EXPECT_EQ(pane().importButton->get_sensitive(), c.importing);
    EXPECT_EQ(pane().forgetButton->get_sensitive(), c.forgetting);
  }
  auto state = approvedShop();
  state.canRequestAccess = true;
  state.email = "ada@example.test";
  state.passwordEntered = true;
  view->refresh(state);
  calls.made.clear();
  EXPECT_TRUE(activate(*pane().requestButton));
  EXPECT_TRUE(activate(*pane().importButton));
  EXPECT_TRUE(activate(*pane().forgetButton));
  EXPECT_EQ(calls.made, (std::vector<std::string>{"requestDeviceAccess", "importSignedApproval", "forgetShop"}));
}

TEST_F(ViewTest, SignInFieldsWriteTheModelAndShowItsTextsWithoutEcho) {
  auto state = approvedShop();
  state.canRequestAccess = true;
  view->refresh(state);
  calls.made.clear();
  // set_text emits "changed" before it returns, so the handler has run and the record is complete
  // without a turn of the main loop.
  pane().email->set_text("ada@example.test");
  pane().password->set_text("pw");
  EXPECT_EQ(calls.made, (std::vector<std::string>{"setEmail ada@example.test", "setPassword pw"}));
  calls.made.clear();
  // The model clears the password when a request starts: the field follows, and that
  // is not heard as typing.
  state.email = "ada@example.test";
  // There is no text to compare with: the false flag alone has to empty a field that still holds
  // "pw".
  state.passwordEntered = false;
  view->refresh(state);
  EXPECT_EQ(std::string(pane().password->get_text()), "");
  EXPECT_TRUE(calls.made.empty());
}

TEST_F(ViewTest, ConnectionButtonFollowsTheModelAtTheClick) {
  struct Case {
    const char* name;
    bool activeWork, busy, canStart, canCancel;
    std::string title;
    bool enabled;
    std::vector<std::string> click;
  };
  // Idle, the button works when a start is allowed and the model is not busy. With active work it
  // is disabled only when the model is busy and the connection cannot be cancelled: connecting is
  // busy but cancellable, so "Cancel connection" works, while disconnecting is neither idle nor
  // cancellable, so "Disconnect" does not. Cancelling and disconnecting share one action.
  const std::vector<Case> cases = {
      {"idle, may start", false, false, true, false, "Connect", true, {"startConnection"}},
      {"idle, may not start", false, false, false, false, "Connect", false, {}},
      {"idle, busy", false, true, true, false, "Connect", false, {}},
      {"active, not busy", true, false, false, false, "Disconnect", true, {"disconnect"}},
      {"connecting", true, true, false, true, "Cancel connection", true, {"disconnect"}},
      {"disconnecting", true, true, false, false, "Disconnect", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = approvedShop();
    state.hasActiveWork = c.activeWork;
    state.busy = c.busy;
    state.canStartConnection = c.canStart;
    state.canCancelConnection = c.canCancel;
    view->refresh(state);
    auto& button = *pane().connection.connectionButton;
    EXPECT_EQ(text(button), c.title);
    EXPECT_EQ(button.get_sensitive(), c.enabled);
    calls.made.clear();
    activate(button);
    EXPECT_EQ(calls.made, c.click);
  }
}

TEST_F(ViewTest, StatusLineConsoleButtonAndComponentNote) {
  struct Case {
    const char* name;
    bool fresh, busy, available;
    const char* symbol;
    bool console, note;
  };
  // The symbol follows only the freshness of the observation. The console also needs the model not
  // to be busy: the third case keeps the shield and still disables the button.
  const std::vector<Case> cases = {
      {"not connected", false, false, true, symbols::circle, false, false},
      {"confirmed", true, false, true, symbols::checkmarkShield, true, false},
      {"confirmed, busy", true, true, true, symbols::checkmarkShield, false, false},
      {"no signed component", false, false, false, symbols::circle, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = approvedShop();
    state.observationFresh = c.fresh;
    state.busy = c.busy;
    state.runtimeAvailable = c.available;
    view->refresh(state);
    auto& controls = pane().connection;
    // The text is connectionStatus as given, even where the fresh observation brings the shield:
    // text and symbol come from separate fields.
    EXPECT_EQ(text(*controls.statusLine.text), "Not connected");
    EXPECT_EQ(std::string(controls.statusLine.image->get_icon_name()), c.symbol);
    EXPECT_EQ(controls.consoleButton->get_sensitive(), c.console);
    EXPECT_EQ(reallyShown(*controls.componentNote), c.note);
    EXPECT_FALSE(reallyShown(*pane().vpnCard.root)) << "the component is ready or unusable";
  }
  auto state = approvedShop();
  state.observationFresh = true;
  view->refresh(state);
  calls.made.clear();
  EXPECT_TRUE(activate(*pane().connection.consoleButton));
  EXPECT_EQ(calls.made, (std::vector<std::string>{"openShopConsole"}));
}

TEST_F(ViewTest, VPNSetupCardByComponentState) {
  struct Case {
    const char* name;
    std::function<void(ShopViewState&)> change;
    bool card, hint, setUp, cancel;
  };
  auto notReady = [](ShopViewState& s) { s.startupReady = false; };
  // The card shows when the start is not ready, the component is usable and no remote setup is
  // held; even an approved one hides it. The empty state clears runtimeAvailable as well, so the
  // "no shops" case sets it again.
  const std::vector<Case> cases = {
      {"ready", [](ShopViewState&) {}, false, false, false, false},
      {"build cannot use it", [](ShopViewState& s) { s.startupReady = false; s.runtimeAvailable = false; }, false,
       false, false, false},
      {"remote setup held", [](ShopViewState& s) { s.startupReady = false; s.hasRemote = true; s.remoteApproved = true; },
       false, false, false, false},
      {"before the check", notReady, true, false, true, false},
      {"check running",
       [](ShopViewState& s) { s.startupReady = false; s.preparingRuntime = true; s.busy = true; }, true, false,
       false, true},
      {"waiting for approval", [](ShopViewState& s) { s.startupReady = false; s.runtimeNeedsApproval = true; }, true,
       true, true, false},
      {"no shops", [](ShopViewState& s) { s = ShopViewState{}; s.runtimeAvailable = true; }, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = approvedShop();
    c.change(state);
    view->refresh(state);
    auto& card = pane().vpnCard;
    EXPECT_EQ(reallyShown(*card.root), c.card);
    if (!c.card) continue;
    EXPECT_EQ(reallyShown(*card.approvalHint), c.hint);
    EXPECT_EQ(reallyShown(*card.openSettingsButton), c.hint);
    EXPECT_EQ(card.setUpButton->get_sensitive(), c.setUp);
    EXPECT_EQ(reallyShown(*card.cancelButton), c.cancel);
  }
  auto state = approvedShop();
  state.startupReady = false;
  state.runtimeNeedsApproval = true;
  // Waiting for approval brings the settings button and preparing brings the cancel button. busy
  // stays false, which keeps the set-up button enabled, so the three can be clicked in one state.
  state.preparingRuntime = true;
  view->refresh(state);
  calls.made.clear();
  auto& card = pane().vpnCard;
  EXPECT_TRUE(activate(*card.setUpButton));
  EXPECT_TRUE(activate(*card.cancelButton));
  EXPECT_TRUE(activate(*card.openSettingsButton));
  EXPECT_EQ(calls.made, (std::vector<std::string>{"setUpVPN", "cancelVPNSetup", "openSystemSettings"}));
}

TEST_F(ViewTest, UnfinishedRemoteSetupReplacesThePane) {
  auto session = std::make_shared<FakePresentation>();
  for (const auto phase : {Phase::idle, Phase::accountSetup, Phase::stopped, Phase::failed}) {
    SCOPED_TRACE(static_cast<int>(phase));
    session->shownPhase = phase;
    auto state = approvedShop();
    // By itself this would bring up the VPN card; the held remote setup has to win.
    state.startupReady = false;
    state.hasRemote = true;
    state.remote = session;
    view->refresh(state);
    ASSERT_TRUE(pane().remote);
    EXPECT_TRUE(reallyShown(*pane().remote->root));
    EXPECT_FALSE(reallyShown(*pane().shopSection));
    EXPECT_FALSE(reallyShown(*pane().vpnCard.root));
  }
  session->shownPhase = Phase::approved;
  auto state = approvedShop();
  state.hasRemote = true;
  state.remoteApproved = true;
  state.remote = session;
  view->refresh(state);
  // The view is released and not merely hidden, so its subscription to the session goes with it.
  EXPECT_FALSE(pane().remote);
  EXPECT_TRUE(reallyShown(*pane().detail));
}

class RemoteViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePresentation> session = std::make_shared<FakePresentation>();
};

TEST_F(RemoteViewTest, EachPhaseShowsItsParts) {
  struct Case {
    Phase phase;
    bool progress, form, restart, pause;
  };
  // Progress turns while contacting, connecting and submitting. The form shows only in
  // accountSetup. Restart is offered where the setup waits or has ended unapproved: accountSetup,
  // waitingApproval, stopped, failed. Pause is missing only once approved or already stopped.
  const std::vector<Case> cases = {
      {Phase::idle, false, false, false, true},         {Phase::contacting, true, false, false, true},
      {Phase::connecting, true, false, false, true},    {Phase::accountSetup, false, true, true, true},
      {Phase::submitting, true, false, false, true},    {Phase::waitingApproval, false, false, true, true},
      {Phase::approved, false, false, false, false},    {Phase::stopped, false, false, true, false},
      {Phase::failed, false, false, true, true},
  };
  RemoteEnrollmentView view(session);
  EXPECT_EQ(text(*view.shop.text), "Harbour Shop");
  EXPECT_EQ(text(*view.email), "ada@example.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    // No refresh is called: the phase has to reach the view through its subscription.
    session->move(c.phase);
    EXPECT_EQ(shown(*view.progress), c.progress);
    EXPECT_EQ(shown(*view.form), c.form);
    EXPECT_EQ(shown(*view.restartButton), c.restart);
    EXPECT_EQ(shown(*view.pauseButton), c.pause);
  }
  // The last case already left the session in failed. Moving there again makes the view read the
  // new text, which a plain assignment does not announce.
  session->failure = "The shop could not be reached.";
  session->move(Phase::failed);
  EXPECT_TRUE(shown(*view.error));
  EXPECT_EQ(text(*view.error), "The shop could not be reached.");
  EXPECT_TRUE(activate(*view.restartButton));
  EXPECT_EQ(session->calls, (std::vector<std::string>{"start"}));
}

TEST_F(RemoteViewTest, NewAccountPasswordCountsUserPerceivedCharactersAfterComposition) {
  // In UTF-8 this takes three bytes and the composed form two, yet both are one character to the
  // reader. They are the same text only after normalisation; a comparison of bytes would call them
  // different.
  const std::string decomposedE = "e\u0301";  // two code points, one character
  const std::string composedE = "\u00e9";
  struct Case {
    const char* name;
    std::string password, confirmation;
    bool enabled;
  };
  // Counting goes by user-perceived characters. 13 letters plus the decomposed e make 16 bytes and
  // 15 code points but 14 characters, so the button stays disabled; 14 letters plus it make 15
  // characters and pass. Fifteen is the lowest accepted length, and 200 shows no cut-off up to
  // there. Equal length is not enough: one differing letter blocks.
  const std::vector<Case> cases = {
      {"empty", "", "", false},
      {"14 characters", std::string(14, 'a'), std::string(14, 'a'), false},
      {"15 characters", std::string(15, 'a'), std::string(15, 'a'), true},
      {"200 characters", std::string(200, 'a'), std::string(200, 'a'), true},
      {"14 letters and a decomposed e are 15", std::string(14, 'a') + decomposedE, std::string(14, 'a') + decomposedE,
       true},
      {"13 letters and a decomposed e are 14", std::string(13, 'a') + decomposedE, std::string(13, 'a') + decomposedE,
       false},
      {"composed and decomposed are equal", std::string(14, 'a') + decomposedE, std::string(14, 'a') + composedE,
       true},
      {"one character differs", std::string(15, 'a'), std::string(14, 'a') + "b", false},
      {"confirmation missing", std::string(15, 'a'), "", false},
  };
  RemoteEnrollmentView view(session);
  session->move(Phase::accountSetup);
  EXPECT_TRUE(shown(*view.confirmation));
  EXPECT_EQ(text(*view.submitButton), "Create my account");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is asked directly and then through the fields, so a button that is not updated on
    // typing fails even if the rule is right. Between the two set_text calls the old confirmation
    // still stands; only the state after both counts.
    EXPECT_EQ(RemoteEnrollmentView::canSubmit(c.password, c.confirmation, false), c.enabled);
    view.password->set_text(c.password);
    view.confirmation->set_text(c.confirmation);
    EXPECT_EQ(view.submitButton->get_sensitive(), c.enabled);
  }
}

TEST_F(RemoteViewTest, ExistingAccountNeedsOnlyAPassword) {
  session->exists = true;
  RemoteEnrollmentView view(session);
  session->move(Phase::accountSetup);
  EXPECT_FALSE(shown(*view.confirmation));
  EXPECT_EQ(text(*view.submitButton), "Request device access");
  EXPECT_EQ(std::string(view.password->get_property<Glib::ustring>("placeholder-text")), "Existing shop password");
  EXPECT_FALSE(view.submitButton->get_sensitive());
  // One character is enough here: the minimum of 15 and the confirmation hold only for a new
  // account.
  view.password->set_text("x");
  EXPECT_TRUE(view.submitButton->get_sensitive());
}

TEST_F(RemoteViewTest, SubmitAndPauseEmptyBothFieldsAtOnce) {
  RemoteEnrollmentView view(session);
  session->move(Phase::accountSetup);
  const std::string password(15, 'p');
  view.password->set_text(password);
  view.confirmation->set_text(password);
  ASSERT_TRUE(activate(*view.submitButton));
  EXPECT_EQ(std::string(view.password->get_text()), "");
  EXPECT_EQ(std::string(view.confirmation->get_text()), "");
  // The session gets the whole password though the fields are already empty, so the text has to be
  // taken before they are cleared.
  EXPECT_EQ(session->calls, (std::vector<std::string>{"submit " + password}));
  EXPECT_FALSE(view.submitButton->get_sensitive()) << "nothing left to send twice";

  // The two texts differ, so submitting is not possible; pausing does not depend on that and still
  // empties both.
  view.password->set_text(password);
  view.confirmation->set_text("typed");
  ASSERT_TRUE(activate(*view.pauseButton));
  EXPECT_EQ(std::string(view.password->get_text()), "");
  EXPECT_EQ(std::string(view.confirmation->get_text()), "");
  EXPECT_EQ(session->calls.back(), "pause");
}

TEST_F(ViewTest, ConfirmSheetOpensWithTheModelAndSavesOnlyATypedFingerprint) {
  auto state = approvedShop();
  view->refresh(state);
  EXPECT_FALSE(shown(*view->sheetScrim));
  state.showSetup = true;
  state.pendingFingerprint = std::string(64, 'a');
  view->refresh(state);
  // This reference is used across the later refreshes, so the test relies on the sheet staying one
  // object while the setup is open.
  auto& sheet = *view->confirmSheet();
  EXPECT_TRUE(shown(*view->sheetScrim));
  EXPECT_EQ(text(*sheet.fingerprint), std::string(64, 'a'));
  EXPECT_TRUE(sheet.fingerprint->get_selectable());
  EXPECT_FALSE(sheet.saveButton->get_sensitive());
  calls.made.clear();
  EXPECT_FALSE(activate(*sheet.saveButton));
  sheet.entry->set_text(" ");
  // Two spaces in the expected text: one ends the recorder's prefix, the other is the typed
  // character.
  EXPECT_EQ(calls.made, (std::vector<std::string>{"setFingerprint  "}));
  // The recorder changes no state, so the test plays the model and hands the typed text back. A
  // single space counts as filled; whether it matches is settled by saving, not by the button.
  state.fingerprint = " ";
  view->refresh(state);
  EXPECT_TRUE(sheet.saveButton->get_sensitive());
  state.error = "The fingerprint does not match.";
  view->refresh(state);
  EXPECT_TRUE(shown(*sheet.error));
  EXPECT_TRUE(shown(*view->sheetScrim)) << "a failed save leaves the sheet open";
  calls.made.clear();
  EXPECT_TRUE(activate(*sheet.saveButton));
  EXPECT_TRUE(activate(*sheet.cancelButton));
  EXPECT_EQ(calls.made, (std::vector<std::string>{"saveShop", "cancelSetup"}));
  state.showSetup = false;
  view->refresh(state);
  EXPECT_FALSE(shown(*view->sheetScrim));
}

// The view's widgets can outlive it (a screen reader or a pending event holds them):
// none keeps a handler that reaches the view or its parts once they are gone.
TEST_F(ViewTest, NoHandlerOfTheViewOutlivesIt) {
  view->refresh(approvedShop());
  struct Held {
    const char* name;
    GObject* widget;
    const char* signal;
  };
  std::vector<Held> held = {
      {"password field", G_OBJECT(pane().password->gobj()), "activate"},
      {"password field", G_OBJECT(pane().password->gobj()), "changed"},
      {"email field", G_OBJECT(pane().email->gobj()), "changed"},
      {"request button", G_OBJECT(pane().requestButton->gobj()), "clicked"},
      {"forget button", G_OBJECT(pane().forgetButton->gobj()), "clicked"},
      {"connection button", G_OBJECT(pane().connection.connectionButton->gobj()), "clicked"},
      {"set-up button", G_OBJECT(pane().vpnCard.setUpButton->gobj()), "clicked"},
      {"fingerprint field", G_OBJECT(view->confirmSheet()->entry->gobj()), "activate"},
      {"save button", G_OBJECT(view->confirmSheet()->saveButton->gobj()), "clicked"},
      {"add shop button", G_OBJECT(view->addShopButton->gobj()), "clicked"},
      {"a row", G_OBJECT(view->rowButtons.front()->gobj()), "clicked"},
  };
  // Without a reference of the test's own, resetting the view could free the widgets and the
  // search below would read freed memory. The password field is listed twice and so takes two
  // references, given back by the last loop.
  for (const auto& one : held) g_object_ref(one.widget);
  view.reset();
  for (const auto& one : held) {
    const guint id = g_signal_lookup(one.signal, G_OBJECT_TYPE(one.widget));
    // Only the signal id is matched; the closure, function and data arguments are ignored. So any
    // handler of that signal counts, whether connected through gtkmm or directly in C, and zero
    // means none was found.
    EXPECT_EQ(g_signal_handler_find(one.widget, G_SIGNAL_MATCH_ID, id, 0, nullptr, nullptr, nullptr), 0u)
        << one.name << " still has a \"" << one.signal << "\" handler";
  }
  for (const auto& one : held) g_object_unref(one.widget);
}

TEST(ViewActionsTest, ConnectAndItsRuleReachTheModel) {
  testsupport::ConnectionBench bench;
  const auto actions = ShopViewActions::forModel(bench.model);
  ASSERT_TRUE(actions.canStartConnection && actions.startConnection);
  EXPECT_TRUE(ShopViewState::of(*bench.model, actions).canStartConnection);
  actions.startConnection();
  EXPECT_TRUE(bench.model->busy());
  bench.runToEnd();
  // A connection that has come as far as asking for the sign-in already counts as standing, so a
  // second start is refused below.
  EXPECT_EQ(bench.model->sessions()->state().phase, ConnectionPhase::signInRequired);
  EXPECT_FALSE(ShopViewState::of(*bench.model, actions).canStartConnection) << "connected";
}

TEST(AppearanceTest, RawValuesTitlesAndSchemes) {
  EXPECT_EQ(appearanceFromRaw("light"), TovelAppearance::light);
  EXPECT_EQ(appearanceFromRaw("dark"), TovelAppearance::dark);
  // Matching is exact: an empty, unknown, capitalised, padded or longer text falls back to system
  // and raises no error.
  for (const char* other : {"system", "", "Dark", " light", "darker"}) {
    EXPECT_EQ(appearanceFromRaw(other), TovelAppearance::system) << other;
  }
  EXPECT_EQ(title(TovelAppearance::system), "System");
  EXPECT_EQ(colorScheme(TovelAppearance::system), std::nullopt);
  EXPECT_EQ(colorScheme(TovelAppearance::dark), ColorScheme::dark);
  struct Case {
    GVariant* value;
    ColorScheme scheme;
  };
  // Here only 1 gives dark, bare or wrapped in one more variant. 0, 2 and a value that is no
  // number give light, so the text "dark" does too.
  for (const auto& c : {Case{g_variant_new_uint32(1), ColorScheme::dark},
                        Case{g_variant_new_variant(g_variant_new_uint32(1)), ColorScheme::dark},
                        Case{g_variant_new_uint32(0), ColorScheme::light},
                        Case{g_variant_new_uint32(2), ColorScheme::light},
                        Case{g_variant_new_string("dark"), ColorScheme::light}}) {
    // New variants start with a floating reference. Sinking it makes the test the owner, so the
    // value lasts through the call and the unref gives back exactly what was taken.
    g_variant_ref_sink(c.value);
    EXPECT_EQ(SystemColorScheme::fromPortalValue(c.value), c.scheme);
    g_variant_unref(c.value);
  }
}

TEST(AppearancePickerTest, ChoosingAnEntryStoresItAndRecoloursAtOnce) {
  ModelHarness harness;
  auto defaults = std::make_shared<UserDefaults>(harness.directory.path() / "defaults");
  // Stored before the view is built, since the picker takes its first selection from it: "dark" is
  // entry 2. No scheme is set in the options here, so the stored value decides the colours.
  defaults->set(UserDefaults::appearanceKey, "dark");
  FoundationView::Options options;
  options.defaults = defaults;
  FoundationView view(true, harness.startPreview(), std::move(options));
  EXPECT_EQ(view.appearancePicker->get_selected(), 2u);
  EXPECT_TRUE(view.has_css_class("tovel-dark"));
  view.appearancePicker->set_selected(1);
  EXPECT_EQ(defaults->string(UserDefaults::appearanceKey), "light");
  EXPECT_TRUE(view.has_css_class("tovel-light"));
  EXPECT_FALSE(view.has_css_class("tovel-dark"));
}

// Pictures of the preview, as the snapshot mode makes them.
struct Picture {
  // Rows from top to bottom, four bytes a pixel, with no gap between rows. Empty after a failed
  // load.
  std::vector<guchar> bytes;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  // Takes points of the view and scales them to pixels. In a picture 1640 wide the stride is 6560,
  // so at(4, 4) is pixel (8, 8) at byte 8 * 6560 + 8 * 4 = 52512. The range is not tested: the
  // caller has to stay within the picture, and may not ask an empty one.
  std::array<int, 3> at(double x, double y, int scale = 2) const {
    const auto px = static_cast<std::size_t>(x * scale);
    const auto py = static_cast<std::size_t>(y * scale);
    const guchar* p = bytes.data() + py * stride + px * 4;
    // GDK_MEMORY_DEFAULT is B, G, R, A in memory on this machine.
    return {p[2], p[1], p[0]};
  }
};

Picture load(const std::string& path) {
  Picture picture;
  GError* failure = nullptr;
  GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), &failure);
  // A missing or broken picture fails the test but does not stop it here; the returned size of 0
  // by 0 then trips the caller's size check before a pixel is read.
  if (!texture) {
    ADD_FAILURE() << failure->message;
    g_clear_error(&failure);
    return picture;
  }
  picture.width = gdk_texture_get_width(texture);
  picture.height = gdk_texture_get_height(texture);
  picture.stride = static_cast<std::size_t>(picture.width) * 4;
  picture.bytes.resize(picture.stride * static_cast<std::size_t>(picture.height));
  // Converts from the file's own layout to the default one, so at can rely on a single byte order.
  // It writes stride times height bytes and cannot see the buffer's size, hence the resize first.
  gdk_texture_download(texture, picture.bytes.data(), picture.stride);
  g_object_unref(texture);
  return picture;
}

std::filesystem::path pictureDirectory() {
  const char* where = std::getenv("TOVEL_PREVIEW_DIR");
  auto directory = where ? std::filesystem::path(where) : std::filesystem::current_path() / "preview-pictures";
  std::filesystem::create_directories(directory);
  return directory;
}

// Where a widget stands in the view, in points.
graphene_rect_t boundsIn(Gtk::Widget& widget, Gtk::Widget& view) {
  graphene_rect_t bounds;
  EXPECT_TRUE(gtk_widget_compute_bounds(widget.gobj(), view.gobj(), &bounds));
  return bounds;
}

TEST(PreviewPictureTest, ColoursOfBothSchemesAndTheFixedSidebar) {
  struct Case {
    ColorScheme scheme;
    const char* file;
    std::array<int, 3> background, panel;
  };
  for (const auto& c : {Case{ColorScheme::light, "preview-light.png", {248, 250, 252}, {255, 255, 255}},
                        Case{ColorScheme::dark, "preview-dark.png", {10, 10, 10}, {23, 23, 23}}}) {
    SCOPED_TRACE(c.file);
    ModelHarness harness;
    auto model = harness.startPreview();
    harness.settle();
    FoundationView::Options options;
    options.scheme = c.scheme;
    // The preview's first shop is approved: its Connect button shows the primary fill.
    options.actions.canStartConnection = [] { return true; };
    auto* view = Gtk::make_managed<FoundationView>(true, model, std::move(options));
    Gtk::Window window;
    ASSERT_TRUE(presentAtSize(window, *view, 820, 600));
    view->refresh();
    // Drawn after the refresh's layout.
    ASSERT_TRUE(presentAtSize(window, *view, 820, 600));
    const auto path = (pictureDirectory() / c.file).string();
    ASSERT_TRUE(renderToPng(*view, path, 2));
    const auto picture = load(path);
    ASSERT_EQ(picture.width, 1640);
    ASSERT_EQ(picture.height, 1200);

    EXPECT_EQ(picture.at(4, 4), c.background);
    const auto sidebar = boundsIn(*view->sidebar, *view);
    EXPECT_EQ(picture.at(sidebar.origin.x + sidebar.size.width / 2, sidebar.origin.y + 4), c.panel);
    const auto detail = boundsIn(*view->detailPanel, *view);
    EXPECT_EQ(picture.at(detail.origin.x + detail.size.width - 6, detail.origin.y + detail.size.height / 2), c.panel);
    auto& connect = *view->detailPane()->connection.connectionButton;
    ASSERT_TRUE(connect.get_sensitive());
    const auto button = boundsIn(connect, *view);
    // Four points in from the left edge at half height, so the sample meets the fill and not the
    // title or a rounded corner.
    EXPECT_EQ(picture.at(button.origin.x + 4, button.origin.y + button.size.height / 2),
              (std::array<int, 3>{40, 108, 240}));

    // The sidebar keeps its width as the window grows; the detail takes the rest.
    // xvfb-run's screen is 1280 wide: the window cannot grow past it.
    for (const int width : {820, 1040, 1240}) {
      ASSERT_TRUE(presentAtSize(window, *view, width, 600)) << width;
      EXPECT_EQ(view->sidebarContent->get_width(), 235) << width;
      EXPECT_EQ(view->sidebar->get_width(), 235 + 32) << width;
      EXPECT_GE(view->detailPanel->get_height(), 340) << width;
      // With 267 for the sidebar this leaves 487 at 820, 707 at 1040 and 907 at 1240: the added
      // width goes to the detail.
      EXPECT_EQ(view->detailPanel->get_width(), width - 48 - 18 - 267) << width;
    }
    window.unset_child();
  }
}

// Space right after the start acts on the shop the user sees chosen, not on the first
// button of the window.
TEST(StartFocusTest, TheSelectedShopsRowHasTheFocusOnceTheWindowIsShown) {
  ModelHarness harness;
  auto model = harness.startPreview();
  harness.settle();
  ASSERT_TRUE(model->selected());
  auto* view = Gtk::make_managed<FoundationView>(true, model, FoundationView::Options{});
  Gtk::Window window;
  ASSERT_TRUE(presentAtSize(window, *view, 820, 600));
  const auto rows = model->shopRows();
  // The row's place in the model is used as an index into the buttons, which needs the two lists
  // to be equally long and in the same order.
  ASSERT_EQ(view->rowButtons.size(), rows.size());
  const auto selected =
      std::find_if(rows.begin(), rows.end(), [&](const ShopRow& row) { return row.id == *model->selected(); });
  ASSERT_NE(selected, rows.end());
  Gtk::Widget* row = view->rowButtons[static_cast<std::size_t>(selected - rows.begin())];
  // No click or key press comes before this: showing the window alone has to place the focus.
  EXPECT_EQ(window.get_focus(), row);
  window.unset_child();
}

}  // namespace
}  // namespace tovel
