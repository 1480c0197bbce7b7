/*
 * Builds two widget trees once, a detail pane and a sheet for confirming a fingerprint, and
 * afterwards updates them from a ShopViewState. State flows in through refresh(), while typing and
 * clicks flow out through the callbacks in ShopViewActions. Both classes raise updating_ while
 * refresh() writes to an entry, so that text set by the program is not reported back as the user's
 * typing. The remote enrollment view is the exception to building once: refresh() creates and
 * drops it as its session comes and goes.
 */
#include "TovelApp/ShopView/ShopViewParts.h"
#include "TovelApp/ShopView/WipedEntryBuffer.h"
#include "TovelMac/Texts/LinuxWording.h"

namespace tovel {

namespace {
// Hands back the label it was given, so it can wrap makeText() within an assignment.
Gtk::Label* selectable(Gtk::Label* label) {
  label->set_selectable(true);
  return label;
}
}  // namespace

// Nests the parts so that refresh() can switch whole groups: root holds shopSection and the VPN
// card, and shopSection holds emptyState and detail. Nothing here chooses between those two, so
// the pane needs a refresh() before it shows a meaningful state.
DetailPane::DetailPane(const ShopViewActions& actions, FocusKeeper* focus)
    : connection(actions), vpnCard(actions), actions_(actions), focus_(focus) {
  root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  shopSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  root->append(*shopSection);

  emptyState = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  emptyTitle = SymbolLabel::make(symbols::building, "Get started", TextStyle::headline);
  emptyState->append(*emptyTitle.box);
  emptyState->append(*makeText("Add your shop's setup file using Add shop. Each shop keeps its own identity, device "
                               "approval and sign-in.",
                               TextStyle::body, true));
  shopSection->append(*emptyState);

  detail = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  name = SymbolLabel::make(symbols::shieldHalf, "", TextStyle::headline);
  detail->append(*name.box);
  status = makeText("", TextStyle::subheadline, true);
  detail->append(*status);
  origin = selectable(makeText("", TextStyle::caption, true));
  detail->append(*origin);
  deviceKeyHeading = makeText(std::string(linuxwording::deviceKeyHeading), TextStyle::caption);
  deviceKeyHeading->add_css_class("tovel-strong");
  detail->append(*deviceKeyHeading);
  deviceKey = selectable(makeText("", TextStyle::captionMonospaced, true));
  detail->append(*deviceKey);

  signIn = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  signInLead = makeText("", TextStyle::body, true);
  signIn->append(*signInLead);
  email = Gtk::make_managed<Gtk::Entry>();
  email->set_placeholder_text("Shop email");
  setAccessibleName(*email, "Shop email");
  email->set_input_purpose(Gtk::InputPurpose::EMAIL);
  // The changed signal also fires when refresh() writes the field, hence the updating_ test. A
  // callback left unset is skipped, as calling an empty std::function would throw.
  connections_ += (email->signal_changed().connect([this] {
    if (!updating_ && actions_.setEmail) actions_.setEmail(email->get_text());
  }));
  signIn->append(*email);
  password = Gtk::make_managed<Gtk::PasswordEntry>();
  useWipedBuffer(*password);
  password->set_property("placeholder-text", Glib::ustring("Shop password"));
  setAccessibleName(*password, "Shop password");
  connections_ += (password->signal_changed().connect([this] {
    if (!updating_ && actions_.setPassword) actions_.setPassword(typedText(*password));
  }));
  signIn->append(*password);
  requestButton = TovelButtonStyle{true}.make("Request device access", 'q');
  connections_ += (requestButton->signal_clicked().connect([this] { runAction(actions_.requestDeviceAccess); }));
  // Return in the form's last field sends it, as its button does (pressed, then clicked
  // a moment later); nothing while the button is off.
  passwordActivated_ = g_signal_connect_swapped(password->gobj(), "activate", G_CALLBACK(+[](DetailPane* pane) {
                                                  // A C callback cannot capture, so the swapped
                                                  // connection passes the pane in as the first
                                                  // argument.
                                                  if (pane->requestButton->is_sensitive()) pane->requestButton->activate();
                                                }),
                                                this);
  // The weak pointer makes GObject set passwordField_ to null when the field goes away, which is
  // how the destructor learns whether there is still a handler to disconnect.
  passwordField_ = password->gobj();
  g_object_add_weak_pointer(G_OBJECT(passwordField_), &passwordField_);
  signIn->append(*requestButton);
  detail->append(*signIn);

  pendingText = makeText(std::string(linuxwording::pendingApproval), TextStyle::subheadline, true);
  detail->append(*pendingText);
  revokedText = makeText("This device's access was revoked. Ask your shop administrator before pairing a new key.",
                         TextStyle::body, true);
  detail->append(*revokedText);
  detail->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
  detail->append(*connection.root);
  importButton = TovelButtonStyle{false}.make("Import signed approval", 'i');
  connections_ += (importButton->signal_clicked().connect([this] { runAction(actions_.importSignedApproval); }));
  detail->append(*importButton);
  forgetButton = TovelButtonStyle{false}.make("Forget this shop", 'f');
  connections_ += (forgetButton->signal_clicked().connect([this] { runAction(actions_.forgetShop); }));
  detail->append(*forgetButton);
  shopSection->append(*detail);

  root->append(*vpnCard.root);
}

// The field may go before the pane or outlive it. If it is already gone, its handler went with it.
// If it still lives, the handler must go because it holds a raw pointer to this pane, and the weak
// pointer must go because GObject would otherwise write null into a member that no longer exists.
DetailPane::~DetailPane() {
  if (!passwordField_) return;
  g_signal_handler_disconnect(passwordField_, passwordActivated_);
  g_object_remove_weak_pointer(G_OBJECT(passwordField_), &passwordField_);
}

// Brings the pane in line with the state. An enrollment still awaiting approval takes over the
// whole pane and ends the call early; otherwise the shop section and the VPN card are updated.
void DetailPane::refresh(const ShopViewState& state) {
  const bool remoteShown = state.hasRemote && !state.remoteApproved;
  // Drops the view when enrollment is not shown, when there is no session, or when the session is
  // a different one. Going from session A to session B drops the old view here and builds the new
  // one just below, in the same call. With an unchanged session the view is kept, and so is
  // whatever it holds.
  if (!remoteShown || !state.remote || (remote && remote->session() != state.remote)) {
    // Must come before the reset, which destroys the view that root is reached through.
    if (remote) root->remove(*remote->root);
    remote.reset();
  }
  if (remoteShown && state.remote && !remote) {
    remote = std::make_unique<RemoteEnrollmentView>(state.remote, [this] { runAction(actions_.forgetShop); }, focus_);
    root->prepend(*remote->root);
  }
  showIf(*shopSection, !remoteShown);
  // The shop section and card are hidden on this path, so their contents are left as they were
  // until a later refresh() gets past this point. A null session leaves no view to update, hence
  // the test on remote.
  if (remoteShown) {
    if (remote) remote->allowForget(!state.busy);
    showIf(*vpnCard.root, false);
    return;
  }

  const auto& row = state.selectedRow;
  showIf(*emptyState, !row);
  showIf(*detail, row.has_value());
  // No rows gives "Get started"; rows with none selected gives "Choose a shop". With a row
  // selected the title is hidden along with emptyState.
  emptyTitle.text->set_text(state.rows.empty() ? "Get started" : "Choose a shop");
  if (row) {
    name.text->set_text(row->name);
    status->set_text(row->status);
    origin->set_text(state.site ? state.site->httpsOrigin : "");
    showIf(*origin, state.site.has_value());
    // Heading and key appear together or not at all. Without a key the label is also emptied, so
    // the previous shop's key does not linger in it.
    const bool keyShown = state.selected && state.deviceKey;
    deviceKey->set_text(state.deviceKey.value_or(""));
    showIf(*deviceKeyHeading, keyShown);
    showIf(*deviceKey, keyShown);

    showIf(*signIn, state.canRequestAccess);
    // One form serves two situations: a shop that already has a site renews its approval, one
    // without makes a first request. Only the wording changes, as both use the same click handler.
    signInLead->set_text(state.site ? "Sign in to this shop to refresh your device approval."
                                    : std::string(linuxwording::requestAccessLead));
    if (state.site) {
      setLabel(*requestButton, "Refresh approval", 'v');
    } else {
      setLabel(*requestButton, "Request device access", 'q');
    }
    // Return in the password field tests this same sensitivity, so the conditions here govern both
    // ways of sending the form.
    requestButton->set_sensitive(!state.busy && !state.email.empty() && state.passwordEntered);
    // Covers both writes below, since changed is emitted during the write itself. Leaving the
    // function before the flag is lowered would stop later typing from reaching the model.
    updating_ = true;
    showText(*email, state.email);
    // The model only ever clears the password; the field follows.
    if (!state.passwordEntered && !typedText(*password).empty()) password->set_text("");
    updating_ = false;

    // Each text needs a different authorization value, so at most one of them shows, and neither
    // does without a site.
    showIf(*pendingText, state.site && state.site->authorization == DeviceAuthorization::pendingApproval);
    showIf(*revokedText, state.site && state.site->authorization == DeviceAuthorization::revoked);
    connection.refresh(state);
    // The two conditions differ on purpose of use: importing is barred by active work, while
    // forgetting is barred until startupReady.
    importButton->set_sensitive(!state.busy && !state.hasActiveWork);
    forgetButton->set_sensitive(!state.busy && state.startupReady);
  }
  vpnCard.refresh(state);
}

namespace {
// Shared between what is drawn and what a screen reader is told, so the two wordings cannot drift
// apart.
constexpr const char* sheetTitle = "Confirm this shop";
constexpr const char* sheetInstruction = "Compare the fingerprint with the value your administrator shows in Kestrine.";
constexpr const char* fingerprintHeading = "Fingerprint in setup file";
}  // namespace

// The handlers capture actions by reference, so the caller's object must outlive these
// connections.
ConfirmSheet::ConfirmSheet(const ShopViewActions& actions) {
  root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  // A dialog to a screen reader, named by its title, over a window it holds.
  g_object_set(root->gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr);
  // The argument list is read as property and value pairs until the closing -1, which has to stay
  // last.
  gtk_accessible_update_property(GTK_ACCESSIBLE(root->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, sheetTitle, GTK_ACCESSIBLE_PROPERTY_MODAL,
                                 TRUE, -1);
  root->add_css_class("tovel-sheet");
  // A minimum width of 520 with the height left to the content; the inner margins of 28 on each
  // side take 56 of it.
  root->set_size_request(520, -1);
  root->set_halign(Gtk::Align::CENTER);
  root->set_valign(Gtk::Align::CENTER);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  inner->set_margin(28);
  root->append(*inner);

  inner->append(*makeText(sheetTitle, TextStyle::title2));
  inner->append(*makeText(sheetInstruction, TextStyle::body, true));
  auto* heading = makeText(fingerprintHeading, TextStyle::caption);
  heading->add_css_class("tovel-strong");
  inner->append(*heading);
  fingerprint = selectable(makeText("", TextStyle::captionMonospaced));
  inner->append(*fingerprint);
  entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_placeholder_text("Fingerprint confirmed with administrator");
  setAccessibleName(*entry, "Fingerprint confirmed with administrator");
  connections_ += (entry->signal_changed().connect([this, &actions] {
    if (!updating_ && actions.setFingerprint) actions.setFingerprint(entry->get_text());
  }));
  inner->append(*entry);
  error = makeText("", TextStyle::caption);
  error->add_css_class("tovel-error");
  error->set_selectable(true);
  inner->append(*error);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::END);
  cancelButton = TovelButtonStyle{false}.make("Cancel", 'n');
  connections_ += (cancelButton->signal_clicked().connect([&actions] { runAction(actions.cancelSetup); }));
  saveButton = TovelButtonStyle{true}.make("Save shop", 's');
  connections_ += (saveButton->signal_clicked().connect([&actions] { runAction(actions.saveShop); }));
  buttons->append(*cancelButton);
  buttons->append(*saveButton);
  inner->append(*buttons);
}

void ConfirmSheet::refresh(const ShopViewState& state) {
  fingerprint->set_text(state.pendingFingerprint);
  // What a screen reader says of the dialog as it opens: what to do, and with what.
  const std::string description =
      std::string(sheetInstruction) + " " + fingerprintHeading + ": " + state.pendingFingerprint + ".";
  // Set again on each refresh because it contains the fingerprint. A pending value of AB12 makes
  // the description end in "Fingerprint in setup file: AB12."
  gtk_accessible_update_property(GTK_ACCESSIBLE(root->gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description.c_str(),
                                 -1);
  updating_ = true;
  showText(*entry, state.fingerprint);
  updating_ = false;
  error->set_text(state.error.value_or(""));
  showIf(*error, state.error.has_value());
  // Depends only on some text being present; the sheet does not itself compare it with
  // pendingFingerprint.
  saveButton->set_sensitive(!state.fingerprint.empty());
}

}  // namespace tovel
