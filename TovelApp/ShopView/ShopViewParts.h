#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtkmm.h>

#include "TovelApp/ShopView/FocusKeeper.h"
#include "TovelApp/ShopView/ShopViewState.h"
#include "TovelApp/ShopView/TovelButtonStyle.h"

namespace tovel {

// Symbols from the desktop's icon theme, by meaning.
namespace symbols {
inline constexpr const char* shieldHalf = "security-medium-symbolic";
inline constexpr const char* checkmarkShield = "security-high-symbolic";
inline constexpr const char* circle = "radio-symbolic";
inline constexpr const char* building = "go-home-symbolic";
inline constexpr const char* checkmarkCircle = "emblem-ok-symbolic";
}  // namespace symbols

// A symbol followed by a text, as one line.
struct SymbolLabel {
  Gtk::Box* box = nullptr;
  Gtk::Image* image = nullptr;
  Gtk::Label* text = nullptr;
  static SymbolLabel make(const char* symbol, const std::string& text, TextStyle style, bool secondary = false);
};

// An action the window has not bound does nothing.
inline void runAction(const std::function<void()>& action) {
  if (action) action();
}

// Shows a widget only when the condition holds; a hidden one takes no space.
inline void showIf(Gtk::Widget& widget, bool shown) { widget.set_visible(shown); }

// What a screen reader calls the widget where its own text does not name it.
inline void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}
// A symbol beside a text that says the same: a screen reader skips it.
inline void hideFromScreenReaders(Gtk::Widget& widget) {
  gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

// Signal connections released with their holder: the widgets they are made on outlive
// it by their own destruction, and a callback of theirs must not reach it then.
class SignalConnections {
 public:
  SignalConnections() = default;
  SignalConnections(const SignalConnections&) = delete;
  SignalConnections& operator=(const SignalConnections&) = delete;
  ~SignalConnections() {
    for (auto& connection : held_) connection.disconnect();
  }
  SignalConnections& operator+=(sigc::connection connection) {
    held_.push_back(std::move(connection));
    return *this;
  }

 private:
  std::vector<sigc::connection> held_;
};

// The sidebar's row of one shop, as the label of its plain button.
class ShopRowView {
 public:
  ShopRowView(const ShopRow& row, bool selected);
  // The shop's name and status now, and whether it is the selected one.
  void show(const ShopRow& row, bool isSelected);
  Gtk::Box* content = nullptr;
  Gtk::Image* checkmark = nullptr;
  Gtk::Label* name = nullptr;
  Gtk::Label* status = nullptr;
  bool selected = false;
};

// The status line, the connection buttons and the note of a build that cannot use the
// VPN component.
class ConnectionControls {
 public:
  explicit ConnectionControls(const ShopViewActions& actions);
  void refresh(const ShopViewState& state);

  Gtk::Box* root = nullptr;
  SymbolLabel statusLine;
  Gtk::Button* connectionButton = nullptr;
  Gtk::Button* consoleButton = nullptr;
  Gtk::Label* componentNote = nullptr;

 private:
  const ShopViewActions& actions_;
  // Read again at the click: the action follows the model of that moment.
  bool hasActiveWork_ = false;
  SignalConnections connections_;
};

// The card that sets up this computer's VPN component.
class VPNSetupCard {
 public:
  explicit VPNSetupCard(const ShopViewActions& actions);
  void refresh(const ShopViewState& state);
  static bool shown(const ShopViewState& state);

  Gtk::Box* root = nullptr;
  Gtk::Label* approvalHint = nullptr;
  Gtk::Button* openSettingsButton = nullptr;
  Gtk::Button* setUpButton = nullptr;
  Gtk::Button* cancelButton = nullptr;

 private:
  SignalConnections connections_;
};

// A remote setup: its progress, the account form while the session waits for it, and
// the buttons that restart or pause it. The two typed texts are the view's own.
class RemoteEnrollmentView {
 public:
  // `forget`: the shop's forget action, offered while the setup is paused or failed;
  // `focus`: the window's keeper of the focus, told of the session's changes.
  RemoteEnrollmentView(std::shared_ptr<RemoteSetupPresentation> session, std::function<void()> forget = {},
                       FocusKeeper* focus = nullptr);
  ~RemoteEnrollmentView();
  void refresh();
  // Whether the model can forget the shop now (not while it is busy).
  void allowForget(bool allowed);

  // The account form may be sent: a password at all, and for a new account 15
  // user-perceived characters or more, equal to the confirmation under canonical
  // equivalence.
  static bool canSubmit(std::string_view password, std::string_view confirmation, bool accountExists);

  void submitAccount();
  void pauseSetup();

  const std::shared_ptr<RemoteSetupPresentation>& session() const { return session_; }

  Gtk::Box* root = nullptr;
  SymbolLabel shop;
  Gtk::Label* email = nullptr;
  Gtk::Label* message = nullptr;
  // The progress indicator, and the error while the form is not shown.
  Gtk::Box* status = nullptr;
  Gtk::Spinner* progress = nullptr;
  Gtk::Box* form = nullptr;
  // Where the error goes while the form shows.
  Gtk::Box* formError = nullptr;
  Gtk::PasswordEntry* password = nullptr;
  Gtk::PasswordEntry* confirmation = nullptr;
  Gtk::Button* submitButton = nullptr;
  Gtk::Label* error = nullptr;
  Gtk::Button* restartButton = nullptr;
  Gtk::Button* pauseButton = nullptr;
  Gtk::Button* forgetButton = nullptr;

 private:
  std::shared_ptr<RemoteSetupPresentation> session_;
  std::function<void()> forget_;
  FocusKeeper* focus_;
  RemoteSetupPresentation::Subscription subscription_;
  SignalConnections connections_;
  void updateSubmit();
};

// The right-hand panel: the selected shop, its sign-in, approval and connection, or a
// getting-started text; a remote setup in its place while one is unfinished.
class DetailPane {
 public:
  // `focus`: the window's keeper of the focus, for the remote setup view.
  explicit DetailPane(const ShopViewActions& actions, FocusKeeper* focus = nullptr);
  ~DetailPane();
  DetailPane(const DetailPane&) = delete;
  DetailPane& operator=(const DetailPane&) = delete;
  void refresh(const ShopViewState& state);

  Gtk::Box* root = nullptr;
  Gtk::Box* shopSection = nullptr;
  // Empty state.
  Gtk::Box* emptyState = nullptr;
  SymbolLabel emptyTitle;
  // Detail.
  Gtk::Box* detail = nullptr;
  SymbolLabel name;
  Gtk::Label* status = nullptr;
  Gtk::Label* origin = nullptr;
  Gtk::Label* deviceKeyHeading = nullptr;
  Gtk::Label* deviceKey = nullptr;
  Gtk::Box* signIn = nullptr;
  Gtk::Label* signInLead = nullptr;
  Gtk::Entry* email = nullptr;
  Gtk::PasswordEntry* password = nullptr;
  Gtk::Button* requestButton = nullptr;
  Gtk::Label* pendingText = nullptr;
  Gtk::Label* revokedText = nullptr;
  ConnectionControls connection;
  Gtk::Button* importButton = nullptr;
  Gtk::Button* forgetButton = nullptr;
  VPNSetupCard vpnCard;
  std::unique_ptr<RemoteEnrollmentView> remote;

 private:
  const ShopViewActions& actions_;
  FocusKeeper* focus_;
  // Set while the pane writes the model's texts into its fields, so that is not heard
  // as typing.
  bool updating_ = false;
  SignalConnections connections_;
  // The password field while it stands (the window may destroy it first), and its
  // "activate" handler.
  gpointer passwordField_ = nullptr;
  gulong passwordActivated_ = 0;
};

// The sheet in which a chosen setup is confirmed by its fingerprint.
class ConfirmSheet {
 public:
  explicit ConfirmSheet(const ShopViewActions& actions);
  void refresh(const ShopViewState& state);

  Gtk::Box* root = nullptr;
  Gtk::Label* fingerprint = nullptr;
  Gtk::Entry* entry = nullptr;
  Gtk::Label* error = nullptr;
  Gtk::Button* cancelButton = nullptr;
  Gtk::Button* saveButton = nullptr;

 private:
  bool updating_ = false;
  SignalConnections connections_;
};

// Writes the text into the field without losing the cursor when it is already there.
void showText(Gtk::Editable& field, const std::string& text);

}  // namespace tovel
