#pragma once

// Checks of the window as a user meets it, run inside the program on its real window.
// Each prints one line, "check NAME ok" or "check NAME failed: WHAT", for the test
// of the executable to read.

#include <functional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "TovelApp/ShopView/FoundationView.h"

namespace tovel::testprogram {

struct WindowChecks {
  Gtk::Window& window;
  FoundationView& view;
  // What the view's actions were asked, in order.
  std::vector<std::string>& calls;
  // Set once the model's quit routine has finished.
  const bool* quitFinished = nullptr;

  // The open panel of "Add shop": one current filter for every kind, in any case.
  void filePanel();
  // Every state of the detail pane in the window at its size, every control reachable.
  void everyStateFits();
  // The confirm sheet holds the keyboard while shown.
  void sheetHoldsTheKeyboard();
  // A focused styled button draws a ring.
  void focusRing();
  // The approval prompt button while the model is busy, and not.
  void approvalPrompt();
  // The forget action of a remote setup that cannot go on.
  void forgetFromRemoteSetup();
  // Shows the state and lets the window lay it out.
  void show(const ShopViewState& state);
  // Shows what the model publishes when a row is chosen, ending with `chosen` selected.
  void showSelected(ShopViewState& state, const ShopRow& chosen);
  // The console's window as the model opens it, with a page of the browser engine:
  // shown (`whileShown` runs then), closed with Ctrl+W, let go of at Disconnect.
  void consoleOpenedAndClosed(std::vector<std::string>& failures, const std::function<void()>& whileShown);

  // "colours entry=N menubar=N alert=N": mean luminance of the toolkit's own widgets.
  void toolkitColours();
  // Every text the window shows stands out from what it is drawn on by 4.5:1, by 7:1
  // under a high-contrast theme.
  void textContrast();
  // A focused shop row draws a ring, and Space on it selects the shop with the focus
  // staying on its row while the list is rebuilt.
  void shopRowFocus();
  // Escape closes the confirm sheet as Cancel, Return in its field saves, and the
  // focus goes back to Add shop.
  void sheetKeys();
  // The error and notice lines can be selected and copied.
  void linesCopied();
  // About: icon, description, version and licence, nothing selected; chosen from the
  // menu and closed with Escape, the focus back where it was.
  void about();
  // The shop list stays where it is while the detail pane scrolls, and a disconnect
  // keeps the pane where it was scrolled to.
  void listInSight();

  // Once the model has started, the focus is where the user begins: the selected shop,
  // or Add shop while there is none.
  void startFocus();
  // The monitor's status changes keep the focused row, its ring and its identity.
  void rowKeepsFocus();
  // Selecting a row in a list scrolled to its end keeps the list where it is and the
  // row in sight; a shop added out of sight is scrolled into sight.
  void rowsInSight();
  // Tab and Shift+Tab reach the list at its selected row, and the arrows every other
  // row, while a shop is connected and the monitor's passes change the rows.
  void tabReachesRows();
  // After Connect, Disconnect, Set up VPN and Request device access the focus is on the
  // control that takes the pressed one's place, else on the selected row, and while
  // no control can hold it on the shop list; a new selection shows the pane from its top.
  void focusAfterActions();
  // Return in the password field sends the sign-in as its button would.
  void returnSignsIn();
  // Ctrl+W closes the console's window.
  void consoleKeys();
  // "text-scale dpi=N ..." for 96 and 144 dpi: the heights of the window's text styles
  // and of the toolkit's caption, and the list's column width, which grow with the
  // desktop's text scale.
  void textScale();
  // The accessibility tree names the rows by their shop and status, the sign-in and
  // fingerprint fields by their labels and an alert by its title, and nothing by a
  // class of the toolkit. Needs an accessibility bus and its registry.
  void accessibleNames();
  // In each state: nothing that takes the focus goes without a name on the accessibility
  // bus, one round of Tab follows the screen's reading order and is heard stop by stop,
  // and the shop list is one stop of it.
  void tabStops();
  // In each state every shown button has an Alt letter, none shared by two, and Alt with
  // it reaches the button when it can be pressed; while the sheet stands the letters of
  // the window behind it reach nothing.
  void altLetters();
  // The rows are heard as the items of the list "Your shops", the selected one as
  // selected, each with its place; Tab into the list reaches the selected row, and the
  // arrows the others.
  void selectedRowHeard();
  // The confirm sheet is heard as a dialog named by its title and described by its
  // instruction and fingerprint, with nothing of the window behind it in the tree.
  void sheetHeardAsADialog();
  // The spinner is heard busy by what the model does, and each status, notice and
  // error line that appears reaches the accessibility bus.
  void statusHeard();
  // The window's objects still answer on the accessibility bus once the console's window
  // has been shown, closed with Ctrl+W and let go of.
  void treeOutlivesTheConsole();
  // With a screen reader running beside the checks, its debug log named by
  // HALCYRA_TOVEL_SCREEN_READER_LOG: it says the control that takes the focus before the
  // console has been shown, closed and let go of, and after.
  void screenReaderAfterTheConsole();
  // A connected shop's row clicked, Up, then Ctrl+Q while the monitor's passes change
  // the rows: the quit is the last thing the checks do.
  void quitFromARow();
};

void report(const std::string& name, const std::vector<std::string>& failures);

}  // namespace tovel::testprogram
