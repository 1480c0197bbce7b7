/*
 * Builds two groups of widgets for the shop view and keeps them in step with a ShopViewState. The
 * constructors create the widgets once and connect each click to an entry of ShopViewActions.
 * After that, refresh changes only texts, icons, sensitivity and visibility, so it can run on each
 * new state. A click runs its action and touches no widget here, so its effect shows with the next
 * refresh.
 */
#include "TovelApp/ShopView/ShopViewParts.h"

#include <utility>

#include "TovelMac/Texts/LinuxWording.h"

namespace tovel {

// The widgets are managed, so root owns them once they are appended. The status text stays blank
// until the first refresh.
ConnectionControls::ConnectionControls(const ShopViewActions& actions) : actions_(actions) {
  root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  statusLine = SymbolLabel::make(symbols::circle, "", TextStyle::body, true);
  root->append(*statusLine.box);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::START);
  connectionButton = TovelButtonStyle{true}.make("Connect", 'c');
  connections_ += connectionButton->signal_clicked().connect([this] {
    // The action is picked at click time from the flag the last refresh stored, so one handler
    // serves the button in all its roles.
    runAction(hasActiveWork_ ? actions_.disconnect : actions_.startConnection);
  });
  consoleButton = TovelButtonStyle{false}.make("Open Halcyra", 'o');
  connections_ += consoleButton->signal_clicked().connect([this] { runAction(actions_.openShopConsole); });
  buttons->append(*connectionButton);
  buttons->append(*consoleButton);
  root->append(*buttons);

  componentNote = makeText(std::string(linuxwording::componentMissing), TextStyle::caption, true);
  root->append(*componentNote);
}

void ConnectionControls::refresh(const ShopViewState& state) {
  hasActiveWork_ = state.hasActiveWork;
  statusLine.text->set_text(state.connectionStatus);
  statusLine.image->set_from_icon_name(state.observationFresh ? symbols::checkmarkShield : symbols::circle);

  // Cancelling wins over disconnecting: with both flags set the title is "Cancel connection", with
  // hasActiveWork alone "Disconnect", with neither "Connect".
  const auto [title, letter] = state.canCancelConnection ? std::pair{"Cancel connection", 'c'}
                               : state.hasActiveWork      ? std::pair{"Disconnect", 'd'}
                                                          : std::pair{"Connect", 'c'};
  setLabel(*connectionButton, title, letter);
  // Busy blocks the button unless there is something to cancel. When idle without active work, it
  // also needs canStartConnection.
  const bool disabled =
      (state.busy && !state.canCancelConnection) || (!state.hasActiveWork && !state.canStartConnection);
  connectionButton->set_sensitive(!disabled);
  consoleButton->set_sensitive(state.observationFresh && !state.busy);
  showIf(*componentNote, !state.runtimeAvailable);
}

// The click handlers capture actions by reference, so the caller's object must outlive their
// connections.
VPNSetupCard::VPNSetupCard(const ShopViewActions& actions) {
  root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  root->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
  root->append(*SymbolLabel::make(symbols::shieldHalf, std::string(linuxwording::vpnCardHeading), TextStyle::headline).box);
  root->append(*makeText(std::string(linuxwording::vpnCardText),
                         TextStyle::subheadline, true));
  approvalHint = makeText(std::string(linuxwording::vpnApprovalHint), TextStyle::subheadline);
  root->append(*approvalHint);
  openSettingsButton = TovelButtonStyle{false}.make(linuxwording::openApprovalPrompt, 'w');
  connections_ += openSettingsButton->signal_clicked().connect([&actions] { runAction(actions.openSystemSettings); });
  root->append(*openSettingsButton);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  setUpButton = TovelButtonStyle{true}.make("Set up VPN", 'u');
  connections_ += setUpButton->signal_clicked().connect([&actions] { runAction(actions.setUpVPN); });
  cancelButton = TovelButtonStyle{false}.make("Cancel setup", 'e');
  connections_ += cancelButton->signal_clicked().connect([&actions] { runAction(actions.cancelVPNSetup); });
  buttons->append(*setUpButton);
  buttons->append(*cancelButton);
  root->append(*buttons);
}

// The card needs an available runtime, while componentNote appears when there is none, so the two
// never show together.
bool VPNSetupCard::shown(const ShopViewState& state) {
  return state.runtimeAvailable && !state.startupReady && !state.hasRemote;
}

void VPNSetupCard::refresh(const ShopViewState& state) {
  showIf(*root, shown(state));
  showIf(*approvalHint, state.runtimeNeedsApproval);
  showIf(*openSettingsButton, state.runtimeNeedsApproval);
  // The prompt comes back only through a new setup, which cannot start while busy.
  openSettingsButton->set_sensitive(!state.busy);
  setUpButton->set_sensitive(!state.busy);
  // Only visibility changes here, so being busy does not grey out the cancel button.
  showIf(*cancelButton, state.preparingRuntime);
}

}  // namespace tovel
