#pragma once

// Checks of the window as a user meets it, run inside the program on its real window.
// Each prints one line, "check NAME ok" or "check NAME failed: WHAT", for the test
// of the executable to read.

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

  // "colours entry=N menubar=N alert=N": mean luminance of the toolkit's own widgets.
  void toolkitColours();
  // A focused shop row draws a ring, and Space on it selects the shop with the focus
  // staying on its row while the list is rebuilt.
  void shopRowFocus();
  // Escape closes the confirm sheet as Cancel, Return in its field saves, and the
  // focus goes back to Add shop.
  void sheetKeys();
  // The error and notice lines can be selected and copied.
  void linesCopied();
  // About: icon, description, version and licence, nothing selected.
  void about();
  // The shop list stays where it is while the detail pane scrolls, and a disconnect
  // keeps the pane where it was scrolled to.
  void listInSight();
};

void report(const std::string& name, const std::vector<std::string>& failures);

}  // namespace tovel::testprogram
