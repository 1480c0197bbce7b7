#include "TovelApp/Shell/ContentFocus.h"

namespace tovel {

ContentFocus::ContentFocus(Gtk::Window& window) : window_(window) {
  watch_ = window_.property_focus_widget().signal_changed().connect(sigc::mem_fun(*this, &ContentFocus::changed));
  changed();
}

ContentFocus::~ContentFocus() {
  watch_.disconnect();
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
                                           // After the toolkit has handed the focus on itself.
                                           Glib::signal_idle().connect_once(sigc::mem_fun(*focus, &ContentFocus::restore));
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
  if (!focus || !content || !gtk_widget_is_ancestor(focus, GTK_WIDGET(content->gobj()))) return;
  if (focus == last_) return;
  forget();
  last_ = focus;
  g_object_add_weak_pointer(G_OBJECT(last_), &last_);
}

void ContentFocus::restore() {
  auto* widget = static_cast<GtkWidget*>(last_);
  if (widget && gtk_widget_get_mapped(widget) && gtk_widget_is_sensitive(widget)) gtk_widget_grab_focus(widget);
}

}  // namespace tovel
