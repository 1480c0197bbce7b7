/*
 * Drives a GTK window from inside its own process and measures the result. Input goes in as X test
 * events or toolkit signals, and the main loop is then run until frames are painted. What can be
 * read back is pixels, widget geometry, focus, labels and clipboard text. The waiting rests on
 * runUntil: nextFrame uses it to wait for a paint, and settle uses nextFrame after injected input.
 * Since these helpers iterate the default main context, other handlers of the program run during a
 * call and may change or close widgets. The synthetic keys and pointer need an X11 surface and
 * report failure or do nothing without one.
 */
#include "TovelApp/Main/testing/WindowDriving.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

namespace tovel::testprogram {

// Tests the condition before the first iteration and again after each one, so a condition already
// met returns true without dispatching anything. Returns false once the limit passes with it
// unmet.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The iteration below blocks until some source is ready. This empty timer wakes it about every
  // 20 ms, so the deadline is looked at even when the program is idle; without it the wait could
  // last for ever.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

bool nextFrame(GtkWidget* window) {
  // A window that is gone (a key may close it) paints no more frames.
  if (!gtk_widget_get_mapped(window)) return false;
  GtkNative* native = gtk_widget_get_native(window);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  if (!surface) return false;
  GdkFrameClock* clock = gdk_surface_get_frame_clock(surface);
  bool painted = false;
  // The handler writes to a local variable, so it has to be disconnected before returning, also
  // when the wait timed out.
  const gulong handler = g_signal_connect_swapped(clock, "after-paint",
                                                  G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
  // Both are queued because an idle window paints no frame by itself. The resize also makes the
  // frame lay the widgets out again, so bounds read afterwards are current.
  gtk_widget_queue_draw(window);
  gtk_widget_queue_resize(window);
  const bool done = runUntil([&] { return painted; });
  g_signal_handler_disconnect(clock, handler);
  return done;
}

// The downloaded bytes are in GDK's default format, blue, green, red, alpha on a little-endian
// machine, hence the reversed indices. The coordinates are not checked; callers keep them within
// the picture.
std::array<int, 3> Picture::rgb(int x, int y) const {
  const guchar* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[2], p[1], p[0]};
}

// Mean brightness from 0 to 255 of the solid pixels in the rectangle, which is first clipped to
// the picture: x = -5 with w = 10 reads columns 0 to 4. Returns -1 when no solid pixel is left, so
// that it can't be taken for black.
double Picture::luminance(int x, int y, int w, int h) const {
  const int left = std::max(0, x), top = std::max(0, y);
  const int right = std::min(width, x + w), bottom = std::min(height, y + h);
  double sum = 0;
  int count = 0;
  for (int row = top; row < bottom; ++row) {
    for (int column = left; column < right; ++column) {
      // Only what is drawn solid: the see-through margins of a window are not its colour.
      if (bytes[(static_cast<std::size_t>(row) * width + column) * 4 + 3] != 255) continue;
      const auto [r, g, b] = rgb(column, row);
      sum += 0.299 * r + 0.587 * g + 0.114 * b;
      ++count;
    }
  }
  return count ? sum / count : -1;
}

// Snapshots the widget through a paintable and renders that offscreen with the renderer of its own
// window, so nothing is read from the screen and other windows can't cover it. Gives nothing when
// the widget has no size, no renderer or draws nothing.
std::optional<Picture> picture(GtkWidget* widget) {
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  GtkNative* native = gtk_widget_get_native(widget);
  if (width <= 0 || height <= 0 || !native) return std::nullopt;
  GskRenderer* renderer = gtk_native_get_renderer(native);
  if (!renderer) return std::nullopt;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return std::nullopt;
  const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  if (!texture) return std::nullopt;
  Picture result;
  result.width = gdk_texture_get_width(texture);
  result.height = gdk_texture_get_height(texture);
  result.bytes.resize(static_cast<std::size_t>(result.width) * result.height * 4);
  gdk_texture_download(texture, result.bytes.data(), static_cast<gsize>(result.width) * 4);
  g_object_unref(texture);
  return result;
}

// The rectangle is in the coordinates of `in`; there is none when the toolkit can't relate the two
// widgets, as when they share no ancestor.
std::optional<graphene_rect_t> bounds(GtkWidget* widget, GtkWidget* in) {
  graphene_rect_t rect;
  if (!gtk_widget_compute_bounds(widget, in, &rect)) return std::nullopt;
  return rect;
}

// Walks depth first in child order and leaves the root itself untested. A match is not searched
// further, so only the outermost matches are returned.
std::vector<Gtk::Widget*> find(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& take) {
  std::vector<Gtk::Widget*> found;
  for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
    if (take(*child)) {
      found.push_back(child);
      continue;
    }
    const auto inner = find(*child, take);
    found.insert(found.end(), inner.begin(), inner.end());
  }
  return found;
}

// Unlike find, this goes on inside a match, so nested widgets of the type are listed too. An
// unmapped child is skipped with its whole subtree.
std::vector<GtkWidget*> mappedDescendants(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
    if (!gtk_widget_get_mapped(child)) continue;
    if (G_TYPE_CHECK_INSTANCE_TYPE(child, type)) found.push_back(child);
    const auto inner = mappedDescendants(child, type);
    found.insert(found.end(), inner.begin(), inner.end());
  }
  return found;
}

bool isControl(Gtk::Widget& widget) {
  GtkWidget* w = widget.gobj();
  return GTK_IS_BUTTON(w) || GTK_IS_ENTRY(w) || GTK_IS_PASSWORD_ENTRY(w) || GTK_IS_DROP_DOWN(w);
}

std::string shownLabel(GtkWidget* button) {
  GtkWidget* child = GTK_IS_BUTTON(button) ? gtk_button_get_child(GTK_BUTTON(button)) : nullptr;
  // The label's text comes without the mnemonic underscore: "_Connect" reads as "Connect".
  if (child && GTK_IS_LABEL(child)) return gtk_label_get_text(GTK_LABEL(child));
  const char* label = GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label ? label : "";
}

std::string describe(GtkWidget* w) {
  if (GTK_IS_BUTTON(w) && !shownLabel(w).empty()) return shownLabel(w);
  if (GTK_IS_ENTRY(w) && gtk_entry_get_placeholder_text(GTK_ENTRY(w))) {
    return std::string("entry ") + gtk_entry_get_placeholder_text(GTK_ENTRY(w));
  }
  if (GTK_IS_PASSWORD_ENTRY(w)) {
    gchar* placeholder = nullptr;
    // The property is handed over as a copy, which has to be freed here.
    g_object_get(w, "placeholder-text", &placeholder, nullptr);
    std::string name = std::string("password ") + (placeholder ? placeholder : "");
    g_free(placeholder);
    return name;
  }
  return G_OBJECT_TYPE_NAME(w);
}

std::string focusName(Gtk::Window& window) {
  GtkWidget* focus = gtk_window_get_focus(window.gobj());
  return focus ? describe(focus) : std::string("nothing");
}

bool focusOn(Gtk::Window& window, Gtk::Widget& widget) { return gtk_window_get_focus(window.gobj()) == widget.gobj(); }

// Also accepts a descendant, because the focus of an entry sits on the text widget inside it,
// which focusOn would not match with the entry.
bool focusInside(Gtk::Window& window, Gtk::Widget& area) {
  GtkWidget* focus = gtk_window_get_focus(window.gobj());
  return focus && (focus == area.gobj() || gtk_widget_is_ancestor(focus, area.gobj()));
}

namespace {
// Pixels of the band 4 pixels wide just around the rectangle that differ clearly
// between the two pictures, against the band's size.
std::pair<int, int> changedAround(const Picture& before, const Picture& after, const graphene_rect_t& at) {
  int changed = 0;
  int band = 0;
  const int left = static_cast<int>(at.origin.x), top = static_cast<int>(at.origin.y);
  const int right = left + static_cast<int>(at.size.width), bottom = top + static_cast<int>(at.size.height);
  for (int y = top - 4; y < bottom + 4; ++y) {
    for (int x = left - 4; x < right + 4; ++x) {
      if (x >= left && x < right && y >= top && y < bottom) continue;
      // Parts of the band outside the picture count neither as changed nor as band, so a widget at
      // the edge is judged by the sides that can be seen.
      if (x < 0 || y < 0 || x >= after.width || y >= after.height) continue;
      ++band;
      const auto a = before.rgb(x, y), b = after.rgb(x, y);
      // The differences of the three channels are added up: 20 in each makes 60 and does not
      // count, 21 in each makes 63 and does. This keeps slight shading differences out.
      if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 60) ++changed;
    }
  }
  return {changed, band};
}
}  // namespace

bool ringAgainst(const Picture& unfocused, GtkWidget* widget, Gtk::Widget& in, std::string& why) {
  const auto after = picture(in);
  const auto at = bounds(widget, in.gobj());
  if (!after || !at) {
    why = "no picture";
    return false;
  }
  // A ring 2 pixels wide all the way round changes about half of the band; a third is
  // the least that counts as one.
  const auto [changed, band] = changedAround(unfocused, *after, *at);
  // For a widget of 100 by 30 the band is 108 * 38 - 3000 = 1104 pixels, so 368 must have changed;
  // a full ring 2 pixels wide covers 104 * 34 - 3000 = 536.
  if (changed * 3 >= band) return true;
  why = std::to_string(changed) + " of " + std::to_string(band) + " pixels around it changed";
  return false;
}

bool ringDrawn(GtkWidget* widget, Gtk::Window& window, Gtk::Widget& in, std::string& why) {
  // The focus is taken away first, so that the earlier picture shows the widget without a ring
  // even if it held the focus already.
  gtk_window_set_focus(window.gobj(), nullptr);
  nextFrame(window);
  const auto before = picture(in);
  gtk_widget_grab_focus(widget);
  // GTK draws focus rings only while the window's focus is marked visible, which a focus set from
  // code does not ensure.
  gtk_window_set_focus_visible(window.gobj(), TRUE);
  nextFrame(window);
  if (!before) {
    why = "no picture";
    return false;
  }
  return ringAgainst(*before, widget, in, why);
}

GtkWidget* scrollerOf(Gtk::Widget& widget) { return gtk_widget_get_ancestor(widget.gobj(), GTK_TYPE_SCROLLED_WINDOW); }

// Half a pixel of slack absorbs fractional layout: with an outer right edge at 200, an inner one
// at 200.4 still fits and one at 200.6 does not.
bool inside(const graphene_rect_t& inner, const graphene_rect_t& outer) {
  constexpr float slack = 0.5f;
  return inner.origin.x >= outer.origin.x - slack && inner.origin.y >= outer.origin.y - slack &&
         inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width + slack &&
         inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height + slack;
}

// Position, then size, rounded to whole pixels: 12.6, 8 with 100 by 30 gives "13,8 100x30".
std::string text(const graphene_rect_t& r) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.0f,%.0f %.0fx%.0f", r.origin.x, r.origin.y, r.size.width, r.size.height);
  return buffer;
}

std::string titleOf(GtkWidget* window) {
  const char* title = gtk_window_get_title(GTK_WINDOW(window));
  return title ? title : "";
}

// Null when the widget is in no window, the window has no surface yet, or the display is not X11.
// The input helpers take null as their sign to give up.
GdkSurface* x11SurfaceOf(GtkWidget* widget) {
  GtkNative* native = gtk_widget_get_native(widget);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  return surface && GDK_IS_X11_SURFACE(surface) ? surface : nullptr;
}

// No key event is sent, so this doesn't depend on X11 and key handlers don't see it; pressKey is
// the way to exercise those.
void pressTab(Gtk::Window& window, bool backward) {
  // The signal that the window's Tab and Shift+Tab bindings emit.
  g_signal_emit_by_name(window.gobj(), "move-focus", backward ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
}

namespace {
Display* displayOf(GdkSurface* surface) {
  return surface ? gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)) : nullptr;
}
Display* displayOf(GtkWidget* widget) { return displayOf(x11SurfaceOf(widget)); }

void settle(GtkWidget* widget, Display* display) {
  // Waits until the X server has handled the requests sent so far; False keeps the events that
  // came in queued for the toolkit.
  XSync(display, False);
  // The events arrive through the toolkit's own connection: let it read them. The window
  // is held, as the events may close it.
  g_object_ref(widget);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // Handling an event can queue further layout and drawing, so a few frames are let through. The
  // loop ends early if the window was closed or paints no more.
  for (int round = 0; round < 3; ++round) {
    if (!nextFrame(widget)) break;
  }
  g_object_unref(widget);
}
}  // namespace

// Sends a full press and release through the X server, so the key takes the same path as a user's.
// True means that the key was sent, not that anything reacted to it.
bool pressKey(GtkWidget* window, guint keyval, bool control, bool shift, bool alt) {
  GdkSurface* surface = x11SurfaceOf(window);
  if (!surface) return false;
  Display* display = displayOf(surface);
  const KeyCode key = XKeysymToKeycode(display, keyval);
  const KeyCode controlKey = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode shiftKey = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode altKey = XKeysymToKeycode(display, XK_Alt_L);
  // Checked before anything is pressed, so a key missing from the keyboard map can't leave a
  // modifier held down.
  if (key == 0 || controlKey == 0 || shiftKey == 0 || altKey == 0) return false;
  // Test key events go to whichever window has the X input focus, so it is given to this one
  // first.
  XSetInputFocus(display, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
  // Modifiers go down before the key and come up after it in reverse order. One left down would
  // alter the presses that follow.
  if (control) XTestFakeKeyEvent(display, controlKey, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shiftKey, True, CurrentTime);
  if (alt) XTestFakeKeyEvent(display, altKey, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  if (alt) XTestFakeKeyEvent(display, altKey, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shiftKey, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, controlKey, False, CurrentTime);
  settle(window, display);
  return true;
}


// Presses the left button on the middle of the widget and leaves it down, so that the pressed
// state can be looked at; releasePointer completes the click.
bool pressPointer(GtkWidget* widget) {
  GtkNative* native = gtk_widget_get_native(widget);
  Display* display = displayOf(widget);
  if (!display) return false;
  // Where it is drawn: the layout of the frame to come.
  nextFrame(GTK_WIDGET(native));
  const auto at = bounds(widget, GTK_WIDGET(native));
  if (!at) return false;
  // The native's coordinates start inside its surface's shadow margins.
  double left = 0;
  double top = 0;
  gtk_native_get_surface_transform(native, &left, &top);
  int x = 0;
  int y = 0;
  ::Window child = 0;
  // Turns the widget's middle into screen coordinates, which the motion event needs. With a margin
  // of 12, a widget at x = 100 and 80 wide is aimed at 12 + 100 + 40 = 152 within the surface.
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(gtk_native_get_surface(native)), DefaultRootWindow(display),
                        static_cast<int>(left + at->origin.x + at->size.width / 2),
                        static_cast<int>(top + at->origin.y + at->size.height / 2), &x, &y, &child);
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  // The toolkit handles the motion before the button goes down, so the press meets a pointer
  // already over the widget.
  settle(GTK_WIDGET(native), display);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  settle(GTK_WIDGET(native), display);
  return true;
}

void releasePointer(GtkWidget* window) {
  if (Display* display = displayOf(window)) {
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    settle(window, display);
  }
}

// Subtypes match as well. When several mapped windows do, the last in the toolkit's list is
// returned.
GtkWidget* shownToplevel(GType type) {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWidget* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
    // Reading the list item added a reference. It can be dropped at once because GTK keeps its own
    // on a toplevel until that is destroyed, and the caller receives a borrowed pointer.
    g_object_unref(window);
    if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_widget_get_mapped(window)) found = window;
  }
  return found;
}

// Runs the main loop until the asynchronous read ends. The result is empty when the clipboard
// offers no text or the wait runs out.
std::optional<std::string> clipboardText() {
  GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  struct Read {
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared between this function and the callback, since the read may finish after the wait has
  // timed out and this function has returned; a local variable would be gone by then.
  auto read = std::make_shared<Read>();
  gdk_clipboard_read_text_async(
      clipboard, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated pointer passed as user data, so the callback's share is
        // released when it ends.
        std::unique_ptr<std::shared_ptr<Read>> into(static_cast<std::shared_ptr<Read>*>(data));
        if (char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr)) {
          (*into)->text = text;
          g_free(text);
        }
        (*into)->done = true;
      },
      new std::shared_ptr<Read>(read));
  runUntil([&] { return read->done; });
  return read->text;
}

}  // namespace tovel::testprogram
