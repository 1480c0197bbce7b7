#pragma once

#include <gtk/gtk.h>

namespace tovel {

// Presents a window of its own beside the main window (a console, an alert, About) so that
// a screen reader keeps the application. GTK 4.8 announces each such window, once the
// application has registered on the accessibility bus, with a ChildrenChanged signal on
// the application object that names the application itself as the child: the screen
// reader's library then takes the application as a child of itself, and a "remove" so
// named as the application itself gone. The toolkit sends it when the window's hidden
// state reaches the bus while the window is realized; this settles that state while the
// window is not, on every show and, for a window that hides to be shown again, on every
// hide (the window is unrealized as it hides). The screen reader then learns of the
// window by its activation.
void presentToplevel(GtkWindow* window);

}  // namespace tovel
