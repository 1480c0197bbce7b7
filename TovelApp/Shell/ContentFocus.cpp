#include "TovelApp/Shell/ContentFocus.h"

namespace tovel {

ContentFocus::ContentFocus(Gtk::Window& window) : window_(window) {
  watch_ = window_.property_focus_widget().signal_changed().connect(sigc::mem_fun(*this, &ContentFocus::changed));
  activeWatch_ = window_.property_is_active().signal_changed().connect([this] {
    if (returning_ && window_.is_active()) restore();
  });
  changed();
}

ContentFocus::~ContentFocus() {
  watch_.disconnect();
  activeWatch_.disconnect();
  stopWatchingDialog();
  forget();
}

void ContentFocus::stopWatchingDialog() {
  if (!dialog_) return;
  g_signal_handler_disconnect(dialog_, dialogGone_);
  g_object_remove_weak_pointer(G_OBJECT(dialog_), &dialog_);
  dialog_ = nullptr;
}

void ContentFocus::returnAfter(GtkWindow* dialog) {
  stopWatchingDialog();
  dialog_ = dialog;
  g_object_add_weak_pointer(G_OBJECT(dialog_), &dialog_);
  dialogGone_ = g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](ContentFocus* focus) {
                                           focus->stopWatchingDialog();
                                           focus->returning_ = true;
                                           // After the toolkit has handed the focus on itself.
                                           Glib::signal_idle().connect_once(sigc::mem_fun(*focus, &ContentFocus::restore));
                                           // A window that never becomes active again (no window
                                           // manager) leaves the menu bar the user's after a moment.
                                           Glib::signal_timeout().connect_once(
                                               sigc::track_obj([focus] { focus->returning_ = false; }, *focus), 1000);
                                         }),
                                         this);
}

void ContentFocus::forget() {
  if (last_) g_object_remove_weak_pointer(G_OBJECT(last_), &last_);
  last_ = nullptr;
}

void ContentFocus::changed() {
  GtkWidget* focus = gtk_window_get_focus(window_.gobj());
  Gtk::Widget* content = window_.get_child();
  if (!focus || !content || !gtk_widget_is_ancestor(focus, GTK_WIDGET(content->gobj()))) {
    // Taken to the menu bar while the focus comes back: back again.
    if (returning_ && focus && last_) Glib::signal_idle().connect_once(sigc::mem_fun(*this, &ContentFocus::restore));
    return;
  }
  if (focus == last_) return;
  forget();
  last_ = focus;
  g_object_add_weak_pointer(G_OBJECT(last_), &last_);
}

void ContentFocus::restore() {
  auto* widget = static_cast<GtkWidget*>(last_);
  if (!widget || !gtk_widget_get_mapped(widget) || !gtk_widget_is_sensitive(widget)) {
    returning_ = false;
    return;
  }
  gtk_widget_grab_focus(widget);
  // Back for good once the window is active with it.
  if (window_.is_active()) returning_ = false;
}

}  // namespace tovel
