#pragma once

#include <functional>
#include <string>

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

namespace tovel {

// The shop list as a list is to the keyboard and a screen reader: one Tab stop, the
// rows reached with the arrow keys inside it. Tab leads to the selected shop's row, else
// to the first that can take the focus; while none can (no shops yet, or all turned off
// while the model works), the list takes the focus itself, by its name.
class ShopListBox : public Glib::ExtraClassInit, public Gtk::Box {
 public:
  explicit ShopListBox(const std::string& name);

  // The selected shop's row, null for none.
  void setSelectedRow(Gtk::Widget* row);
  // After the rows or their states changed.
  void rowsChanged();
  // The row the list's Tab stop leads to now; null when the list takes it itself.
  Gtk::Widget* entryRow() const;
  // Told of each row the keys bring the focus to, to bring it into sight.
  std::function<void(Gtk::Widget&)> rowFocused;

 private:
  static gboolean focus(GtkWidget* widget, GtkDirectionType direction);
  bool moveFocus(GtkDirectionType direction);
  bool isRow(Gtk::Widget& child) const;
  static bool canHoldFocus(Gtk::Widget& row);
  bool enter();
  bool focusRow(Gtk::Widget& row);

  Gtk::Widget* selected_ = nullptr;
};

}  // namespace tovel
