#include "TovelApp/Shell/ToplevelPresenting.h"

namespace tovel {
namespace {

constexpr const char* settledOnHide = "tovel-hidden-state-settled-on-hide";

// Only on a window that is not realized: the toolkit then takes the change in without a
// signal on the application object.
void settleHiddenState(GtkWindow* window, bool hidden) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_accessible_update_state(GTK_ACCESSIBLE(window), GTK_ACCESSIBLE_STATE_HIDDEN, hidden, -1);
  // Until the window is first mapped its accessible is off the bus and keeps the change
  // pending, to announce it at the map; a change of focusability brings it onto the bus
  // now and takes the pending change in. Undone at once.
  const bool focusable = gtk_widget_get_focusable(widget);
  gtk_widget_set_focusable(widget, !focusable);
  gtk_widget_set_focusable(widget, focusable);
}

void onHidden(GtkWidget* widget, gpointer) {
  // Unmapped by now: unrealized, it settles its hidden state before the toolkit records
  // it, which the toolkit would otherwise announce at the next activation change.
  gtk_widget_unrealize(widget);
  settleHiddenState(GTK_WINDOW(widget), true);
}

}  // namespace

void presentToplevel(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (!g_object_get_data(G_OBJECT(window), settledOnHide)) {
    g_object_set_data(G_OBJECT(window), settledOnHide, GINT_TO_POINTER(1));
    g_signal_connect_after(window, "hide", G_CALLBACK(onHidden), nullptr);
    // Brought onto the bus before it is mapped, it would keep the role it was made with
    // (a widget's), where the map gives it its class's (a dialog's): given that one now.
    g_object_set(window, "accessible-role", gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(window)), nullptr);
  }
  if (!gtk_widget_get_visible(widget)) {
    if (gtk_widget_get_realized(widget)) gtk_widget_unrealize(widget);
    settleHiddenState(window, false);
  }
  gtk_window_present(window);
}

}  // namespace tovel
