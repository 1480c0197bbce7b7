/*
 * Takes over keyboard focus for the list by putting its own handler in the widget class. GTK calls
 * the static focus(), which finds the C++ object and leaves the decision to moveFocus().
 * entryRow() picks the row to enter by, both for key presses and for rowsChanged(), which the
 * owner calls after changing rows so that the list is focusable only while no row is.
 */
#include "TovelApp/ShopView/ShopListBox.h"

#include <gtk/gtk.h>

namespace tovel {

namespace {
void shopListClassInit(void* klass, void* focus) {
  GTK_WIDGET_CLASS(klass)->focus = reinterpret_cast<gboolean (*)(GtkWidget*, GtkDirectionType)>(focus);
}
}  // namespace

// The name registers a widget type of its own, so the replaced focus handler applies to this list
// and not to other boxes.
ShopListBox::ShopListBox(const std::string& name)
    : Glib::ObjectBase("TovelShopListBox"),
      Glib::ExtraClassInit(shopListClassInit, reinterpret_cast<void*>(&ShopListBox::focus)),
      Gtk::Box(Gtk::Orientation::VERTICAL, 10) {
  g_object_set(gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_LIST, nullptr);
  gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
  add_css_class("tovel-list");
  set_focusable(true);
}

bool ShopListBox::isRow(Gtk::Widget& child) const { return GTK_IS_BUTTON(child.gobj()); }

bool ShopListBox::canHoldFocus(Gtk::Widget& row) {
  return row.get_visible() && row.is_sensitive() && row.get_focusable();
}

void ShopListBox::setSelectedRow(Gtk::Widget* row) { selected_ = row; }

Gtk::Widget* ShopListBox::entryRow() const {
  if (selected_ && selected_->get_parent() == this && canHoldFocus(*selected_)) return selected_;
  for (auto* child = const_cast<ShopListBox*>(this)->get_first_child(); child; child = child->get_next_sibling()) {
    if (isRow(*child) && canHoldFocus(*child)) return child;
  }
  return nullptr;
}

void ShopListBox::rowsChanged() {
  if (selected_ && selected_->get_parent() != this) selected_ = nullptr;
  Gtk::Widget* row = entryRow();
  // Held by the list while no row could hold it: handed on to the row now.
  if (row && is_focus()) row->grab_focus();
  // Done after the row has taken the focus, so the focus passes directly from the list to the row.
  set_focusable(row == nullptr);
}

// The callback runs only if the row really took the focus.
bool ShopListBox::focusRow(Gtk::Widget& row) {
  if (!row.grab_focus()) return false;
  if (rowFocused) rowFocused(row);
  return true;
}

bool ShopListBox::enter() {
  if (Gtk::Widget* row = entryRow()) return focusRow(*row);
  return grab_focus();
}

gboolean ShopListBox::focus(GtkWidget* widget, GtkDirectionType direction) {
  auto* list = dynamic_cast<ShopListBox*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget)));
  return list && list->moveFocus(direction);
}

// True tells GTK the key was handled; false lets it look for a target outside the list.
bool ShopListBox::moveFocus(GtkDirectionType direction) {
  Gtk::Widget* focusedRow = get_focus_child();
  const bool inside = focusedRow != nullptr || is_focus();
  switch (direction) {
    case GTK_DIR_TAB_FORWARD:
    case GTK_DIR_TAB_BACKWARD:
    case GTK_DIR_LEFT:
    case GTK_DIR_RIGHT:
      // One stop: Tab, and the arrows across, leave the list.
      return inside ? false : enter();
    case GTK_DIR_UP:
    case GTK_DIR_DOWN:
      break;
  }
  // With the list itself focused, or when coming from outside, Up and Down both lead to the entry
  // row.
  if (!focusedRow) return enter();
  const bool down = direction == GTK_DIR_DOWN;
  for (auto* row = down ? focusedRow->get_next_sibling() : focusedRow->get_prev_sibling(); row;
       row = down ? row->get_next_sibling() : row->get_prev_sibling()) {
    // Rows that cannot hold the focus are skipped: with three rows and the second turned off, Down
    // from the first reaches the third.
    if (isRow(*row) && canHoldFocus(*row)) return focusRow(*row);
  }
  // At the list's end the focus stays where it is.
  return true;
}

}  // namespace tovel
