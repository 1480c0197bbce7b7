#pragma once

// Driving the real window from inside the program: running its loop until something
// happened, pictures of what it drew, and its widgets by kind. Windows the toolkit made
// itself (panels, alerts) are taken as GTK objects: a C++ wrapper would keep them alive.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

namespace tovel::testprogram {

// Runs the main loop until `done`, looking at least every 20 ms (files and processes
// wake no event); false when the limit passed first (a hang becomes a failure, never a
// wait).
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Until the window has painted one more frame, so its layout is current.
bool nextFrame(GtkWidget* window);
inline bool nextFrame(Gtk::Window& window) { return nextFrame(GTK_WIDGET(window.gobj())); }

struct Picture {
  int width = 0;
  int height = 0;
  // Premultiplied, in the toolkit's default memory layout (B, G, R, A).
  std::vector<guchar> bytes;
  std::array<int, 3> rgb(int x, int y) const;
  // Mean of 0.299 R + 0.587 G + 0.114 B over the opaque pixels of the rectangle,
  // clipped to the picture; -1 when there are none.
  double luminance(int x, int y, int w, int h) const;
};
// The widget as it stands allocated, drawn at scale 1 by its window's renderer.
std::optional<Picture> picture(GtkWidget* widget);
inline std::optional<Picture> picture(Gtk::Widget& widget) { return picture(widget.gobj()); }

// The widget's rectangle in the coordinates of `in`; none when not placed there.
std::optional<graphene_rect_t> bounds(GtkWidget* widget, GtkWidget* in);
inline std::optional<graphene_rect_t> bounds(Gtk::Widget& widget, Gtk::Widget& in) {
  return bounds(widget.gobj(), in.gobj());
}
// Every descendant of `root` (not itself) for which `take` holds, not looking inside
// those taken.
std::vector<Gtk::Widget*> find(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& take);
bool isControl(Gtk::Widget& widget);
// Every mapped descendant of the type, in order, for windows the toolkit made itself.
std::vector<GtkWidget*> mappedDescendants(GtkWidget* root, GType type);
// The text a button shows, without the mark of its Alt letter.
std::string shownLabel(GtkWidget* button);
// A name for messages: a button's label, an entry's placeholder, else its type.
std::string describe(GtkWidget* widget);
inline std::string describe(Gtk::Widget& widget) { return describe(widget.gobj()); }

// The widget that has the window's focus, as describe() names it; "nothing" for none.
std::string focusName(Gtk::Window& window);
// The window's focus is on the widget itself, or on it or inside it.
bool focusOn(Gtk::Window& window, Gtk::Widget& widget);
bool focusInside(Gtk::Window& window, Gtk::Widget& area);
// Whether a focused widget draws its ring: the widget drawn in `in` without the focus,
// then with it. `why` says what was seen when it does not.
bool ringDrawn(GtkWidget* widget, Gtk::Window& window, Gtk::Widget& in, std::string& why);
// Whether the widget, focused now, draws a ring against `unfocused`, a picture of `in`
// taken while it had no focus.
bool ringAgainst(const Picture& unfocused, GtkWidget* widget, Gtk::Widget& in, std::string& why);
// The scrolled window that scrolls the widget, if any.
GtkWidget* scrollerOf(Gtk::Widget& widget);
// `inner` lies within `outer`, give or take half a pixel.
bool inside(const graphene_rect_t& inner, const graphene_rect_t& outer);
// "X,Y WxH" for messages.
std::string text(const graphene_rect_t& rect);
// The window's title; empty when it has none.
std::string titleOf(GtkWidget* window);
// The X11 surface the widget is drawn on; null off X11 or before it is shown.
GdkSurface* x11SurfaceOf(GtkWidget* widget);

// What the window's Tab key does: focus forward or back, wrapping at the end.
void pressTab(Gtk::Window& window, bool backward = false);

// Presses and releases a key as a person would: the X server sends the events to the
// window with the keyboard focus, which is given to `window` first, and the toolkit
// routes them as it routes any key. With Control, Shift or Alt held when `control`,
// `shift` or `alt` is set. False when the display cannot fake keys.
bool pressKey(GtkWidget* window, guint keyval, bool control = false, bool shift = false, bool alt = false);
inline bool pressKey(Gtk::Window& window, guint keyval, bool control = false, bool shift = false) {
  return pressKey(GTK_WIDGET(window.gobj()), keyval, control, shift);
}

// Moves the pointer to the middle of the widget as it is drawn now and holds its first
// button down there, as a person would; false when the display cannot fake it.
// releasePointer() lets the button go where the pointer is, whatever has moved under it.
bool pressPointer(GtkWidget* widget);
inline bool pressPointer(Gtk::Widget& widget) { return pressPointer(widget.gobj()); }
void releasePointer(GtkWidget* window);
inline void releasePointer(Gtk::Window& window) { releasePointer(GTK_WIDGET(window.gobj())); }

// A toplevel of the type that is shown, none when there is none; the newest first.
GtkWidget* shownToplevel(GType type);

// The text on the display's clipboard, none when it cannot be read within seconds.
std::optional<std::string> clipboardText();

}  // namespace tovel::testprogram
