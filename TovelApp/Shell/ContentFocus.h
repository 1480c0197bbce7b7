#pragma once

#include <gtkmm.h>

namespace tovel {

// The last control of a window's content that had the focus, to give it back once a
// dialog chosen from the menu is gone: left to itself the focus returns to the menu bar.
class ContentFocus : public sigc::trackable {
 public:
  explicit ContentFocus(Gtk::Window& window);
  ~ContentFocus();
  ContentFocus(const ContentFocus&) = delete;
  ContentFocus& operator=(const ContentFocus&) = delete;

  // Back to that control once the dialog is gone, if it can still hold the focus then.
  void returnAfter(GtkWindow* dialog);

 private:
  void changed();
  void forget();
  void restore();
  void stopWatchingDialog();

  Gtk::Window& window_;
  // Weak: the control may go first.
  gpointer last_ = nullptr;
  sigc::connection watch_;
  // The dialog while it stands (weak), and its "destroy" handler.
  gpointer dialog_ = nullptr;
  gulong dialogGone_ = 0;
  // The dialog is gone and the focus not yet back: the toolkit hands it to the menu bar
  // as the window becomes active again, which may come after the dialog's end.
  bool returning_ = false;
  sigc::connection activeWatch_;
};

}  // namespace tovel
