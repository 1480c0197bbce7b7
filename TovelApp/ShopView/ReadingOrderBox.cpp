#include "TovelApp/ShopView/ReadingOrderBox.h"

#include <gtk/gtk.h>

namespace tovel {

namespace {

gpointer boxParentClass = nullptr;

gboolean focusInOrder(GtkWidget* box, GtkDirectionType direction) {
  const bool forward = direction == GTK_DIR_TAB_FORWARD;
  if (!forward && direction != GTK_DIR_TAB_BACKWARD) return GTK_WIDGET_CLASS(boxParentClass)->focus(box, direction);
  auto next = [forward](GtkWidget* child) {
    return forward ? gtk_widget_get_next_sibling(child) : gtk_widget_get_prev_sibling(child);
  };
  GtkRoot* root = gtk_widget_get_root(box);
  // A scrolled window with nothing to focus in it says it took the focus itself even
  // when it cannot take it: only a focus that arrived counts.
  auto focusIn = [&](GtkWidget* child) {
    if (!gtk_widget_child_focus(child, direction)) return false;
    GtkWidget* now = root ? gtk_root_get_focus(root) : nullptr;
    return now && (now == child || gtk_widget_is_ancestor(now, child));
  };
  GtkWidget* child = gtk_widget_get_focus_child(box);
  if (child) {
    if (focusIn(child)) return TRUE;
    child = next(child);
  } else {
    child = forward ? gtk_widget_get_first_child(box) : gtk_widget_get_last_child(box);
  }
  for (; child; child = next(child)) {
    if (focusIn(child)) return TRUE;
  }
  return FALSE;
}

void readingOrderClassInit(void* klass, void*) {
  boxParentClass = g_type_class_peek_parent(klass);
  GTK_WIDGET_CLASS(klass)->focus = focusInOrder;
}

}  // namespace

ReadingOrderBox::ReadingOrderBox(Gtk::Orientation orientation, int spacing)
    : Glib::ObjectBase("TovelReadingOrderBox"), Glib::ExtraClassInit(readingOrderClassInit), Gtk::Box(orientation, spacing) {}

}  // namespace tovel
